# What servers say about their text: XML declarations and the charset names they carry.
portico_fuzzer(document_encoding DEPS portico_platform_text)
