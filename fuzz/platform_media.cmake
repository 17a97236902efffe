# Readers of the media module that take outside input: JPEG, PNG and GIF pictures, EXIF, movie
# boxes.
portico_fuzzer(image_decode DEPS portico_platform_media)
portico_fuzzer(exif_orientation DEPS portico_platform_media)
portico_fuzzer(movie_asset DEPS portico_platform_media)
