#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace portico::base {

// Real numbers to text and back in the one form every page, file, server, peer and log of ours
// reads and writes: the C form ("1.5", "-0.25", "1e+20"), whatever the process's locale. GTK sets
// the locale from the user's environment at start, after which printf("%g"), strtod, sscanf("%lf")
// and std::to_string(double) write and read a decimal comma under de_DE, fr_FR, ru_RU and many
// more; this is why none of our code uses them for numbers that leave the process or come into it.
// Every function here is built on std::to_chars / std::from_chars, which never consult the locale.
//
// Two guards, both kept:
// - all of our own number<->text conversions go through these functions, so they hold whatever
//   the locale is (tests run them under de_DE.UTF-8);
// - the application sets LC_NUMERIC back to "C" right after the toolkit set the locale (see the
//   GTK shell's start), so that libraries which format or parse numbers with the C library on our
//   behalf (libplist's XML reader uses atof, for one) do so in the C form too. The user's other
//   categories (messages, dates, collation) stay as the user set them.
// Numbers shown to the user as such (a label on the screen) may follow the locale; they do not
// come here.
//
// Pure functions; thread-safe.

// The shortest text that reads back as the same double ("0.1", "1.5", "1e+20", "5e-324"), as
// std::to_chars writes it. Infinities and NaN are "inf", "-inf", "nan" and "-nan".
std::string formatShortest(double value);

// What printf("%.<decimals>f") writes for `value` in the C locale ("%f" is 6 decimals), byte for
// byte, including "inf", "-inf", "nan" and "-nan". `decimals` below 0 counts as 6, as in printf.
std::string formatFixed(double value, int decimals = 6);

// What printf("%.<precision>g") writes for `value` in the C locale ("%g" is precision 6; 0 counts
// as 1): `precision` significant digits, trailing zeros dropped, exponent form ("1e+20",
// "1.5e-07") when the exponent is below -4 or at least the precision, byte for byte.
std::string formatGeneral(double value, int precision = 6);

// The number that the whole of `text` spells in the C form: an optional sign ('+' or '-'), decimal
// digits with at most one '.', at least one digit, and an optional exponent ('e' or 'E', an
// optional sign, digits). Nothing else is accepted: no white space, no thousands separators, no
// decimal comma, no hexadecimal form, no "inf" or "nan". Empty when the text is not such a number.
// A number too large for a double reads as an infinity, one too small as zero (with its sign),
// as strtod answers them.
std::optional<double> parseReal(std::string_view text);

// The number at the start of `text` in the same C form, as strtod reads a decimal number in the C
// locale: the longest prefix that forms one is read and the rest ignored ("12.5px" is 12.5, "1e"
// is 1, "2,5" is 2). Unlike strtod it skips no white space (trim first where that is wanted) and
// reads no hexadecimal form, "inf" or "nan" (these read as no number, or as the "0" in front of an
// "x"). Empty when `text` does not start with a number; otherwise, when `length` is given, it
// receives the number of characters read.
std::optional<double> parseLeadingReal(std::string_view text, size_t* length = nullptr);

// parseLeadingReal for a float, rounded once from the text as strtof rounds it.
std::optional<float> parseLeadingFloat(std::string_view text, size_t* length = nullptr);

}  // namespace portico::base
