// Card ids and secrets kept out of log lines: the one masking helper that
// every OCPP text, console message or single card id passes before it
// reaches standard error, the log ring or a console print. log_write runs
// it over every message that holds a quote.
#pragma once

#include <string>
#include <string_view>

// What a masked value reads (NUL-terminated).
inline constexpr std::string_view kMaskedValue = "***";

// A single card id or secret as a log line or console print shows it:
// "***", "" for an empty one and "NULL" for none.
const char* masked_value(const char* value);

// A card id as a screen shows it (display pages, console lists): every
// character but the last four replaced by '*' (an id of up to four
// characters keeps only its last half), at most `width` characters: a
// longer id loses stars from its front, so its visible end stays whole.
std::string shown_card_id(std::string_view id, size_t width);

// True for a member name that holds a card id or a secret (without regard
// to case): names containing "idtag" (idTag, parentIdTag), "password",
// "passwd", "pwd", "secret" or "token", and names ending in "key" other
// than "key" itself (AuthorizationKey).
bool is_secret_name(std::string_view name);

// The text with the value of every JSON string member whose name is
// secret replaced by "***", the "value" of every configuration pair whose
// "key" is a secret name ({"key":"AuthorizationKey","value":"..."}), and
// the user and password of every URL in it ("ftp://***@host/path", also
// written with JSON's escaped slashes). Any text may be given, whole JSON,
// cut JSON or a log line around it; an unterminated secret value hides
// the rest of the text.
std::string mask_log_text(std::string_view text);

// A URL as a log line shows it: the user and password before the last
// "@" of its authority as "***" ("ftp://***@host/path"); for a text that
// begins with "ftp://" or "ftps://" before the last "@" of the text, as the
// file transfers read it (a password may hold "/" or "@" there). A text
// without "://" (nor JSON's ":\/\/") is taken as an authority and path
// ("***@host").
std::string url_for_log(std::string_view url);
