# The plug-ins' shared codecs: strict Base64 and DES hex text from pages.
portico_fuzzer(des_codecs DEPS portico_plugins_common)
# File URIs from pages: the path each names, or none.
portico_fuzzer(file_uri DEPS portico_plugins_common)
