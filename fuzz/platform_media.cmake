# Decoders of the media module that read outside input: JPEG, PNG and GIF pictures.
portico_fuzzer(image_decode DEPS portico_platform_media)
portico_fuzzer(exif_orientation DEPS portico_platform_media)
