# The Koko message SDK's reading of what Koko hands it: the URLs it opens the application with and
# the large-data archive beside a "/view" request; the shared pasteboards' archives.
portico_fuzzer(koko_url DEPS portico_sdk_koko_message)
