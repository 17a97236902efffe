# The plug-ins' shared codecs: strict Base64 and DES hex text from pages.
portico_fuzzer(des_codecs DEPS portico_plugins_common)
