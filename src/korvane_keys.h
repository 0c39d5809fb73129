// The publisher's private keys: made by --keygen, and taken by --mkey and --record-key from a
// file, standard input or an environment variable instead of the command line.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// The most a key file or standard input may hold when a key is read from it.
inline constexpr std::size_t key_source_max_bytes = 4096;

// The key that `value`, given to `option`, stands for:
//   "@FILE"    the text of the file FILE (a regular file, never a link);
//   "-"        the text of standard input, to its end;
//   "env:NAME" the value of the environment variable NAME;
//   else       `value` itself, after a WARNING that a key on the command line is visible to
//              every user of the machine.
// Blanks and line ends around the text are dropped; an empty key is refused. Throws KorvaneError
// naming the option and the source, never a key's text.
std::string key_from_source(const std::string& value, const std::string& option);

// The --mkey value and every --record-key value (in place) turned into their keys by
// key_from_source; more than one of them "-" is refused before anything is read. Throws
// KorvaneError.
std::string read_publisher_keys(const std::string& mkey, std::vector<std::string>& record_keys);

// Serves --keygen FILE: draws a new Ed25519 private key, writes it to FILE (created new,
// readable by its owner only) as 64 lower-case hexadecimal digits and a line end, and prints
// "SIGNATURE_PUBLIC_KEY=<64 hexadecimal digits>" and "KEY_ID=<16 hexadecimal digits>" on
// standard output, with INFO in the log; nothing secret is printed or logged. Returns the exit
// code: 0, or 1 after ERROR "Failed to write a new private key to '{path}'" (an existing FILE
// included, which stays untouched).
int generate_signing_key(const std::string& path);

}  // namespace korvane
