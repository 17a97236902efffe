# The barcode reader's decode path: pictures drawn to grey, scanned by zbar, answered as text.
portico_fuzzer(barcode_scan DEPS portico_barcode)
