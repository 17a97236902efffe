# The Koko Open API SDK's reading of server replies, app-to-app URLs and pasteboard archives.
portico_fuzzer(koko_openapi DEPS portico_sdk_koko_openapi)
