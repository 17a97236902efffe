# Decoders of the media module that read outside input: JPEG and PNG pictures.
portico_fuzzer(image_decode DEPS portico_platform_media)
