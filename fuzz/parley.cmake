# The Parley SDK's reading of records and reply URLs that other applications leave for it.
portico_fuzzer(parley_record DEPS portico_sdk_parley)
