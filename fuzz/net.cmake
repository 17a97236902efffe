# Parsers of the net module that read what servers and pages send: HTTP responses, URLs and
# Set-Cookie fields.
portico_fuzzer(http_response DEPS portico_platform_net)
portico_fuzzer(url DEPS portico_platform_net)
# File URIs from pages: the path each names, or none.
portico_fuzzer(file_uri DEPS portico_platform_net)
portico_fuzzer(cookie DEPS portico_platform_net)
# Authentication challenges (WWW-Authenticate, Proxy-Authenticate, NTLM type 2) and PAC answers.
portico_fuzzer(http_authentication DEPS portico_platform_net)
