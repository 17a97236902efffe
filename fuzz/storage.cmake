# Decoders of the storage module that read outside input: property lists and keyed archives.
portico_fuzzer(plist DEPS portico_platform_storage)
portico_fuzzer(keyed_archive DEPS portico_platform_storage)
