# The Hallo SDK's reading of the exchange records that other applications leave for it.
portico_fuzzer(hallo_record DEPS portico_sdk_hallo)
