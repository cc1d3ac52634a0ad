#pragma once
// The credential cipher and the public-IP watch.
//
// Ciphertext format (what "Key" of database "Account" holds): AES-256-CBC over the text's bytes
// after PKCS#7 padding to 16 bytes, with the first 16 key bytes as initialisation vector;
// nothing else is stored. A text of n bytes gives 16 * (n / 16 + 1) bytes.
//
// The 32-byte key lives outside the databases and the program's files, in
// $XDG_CONFIG_HOME/zentrova/cipher.key (else $HOME/.config/zentrova/cipher.key), mode 0600 in a
// 0700 folder. The first Encrypt or Decrypt of a run reads it, or creates it from the system's
// random source when there is none. A key file of another size, or one that other users may
// read, is refused (with a clear error) rather than used. The key is never logged.
//
// Every function is safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Status.h"

namespace zentrova {

using CipherKey = std::array<uint8_t, 32>;

// bytes followed by p bytes of value p, p = block_size - (size mod block_size) (1..block_size).
std::vector<uint8_t> PKCS5Padding(std::span<const uint8_t> bytes, size_t block_size);

// On failure (logged) *out is empty.
Status Encrypt(std::string_view text, std::vector<uint8_t>* out);
// Rejects (logged, *out empty) a record that is short, not whole blocks, or whose padding does
// not check out: a damaged record or one made under another key.
Status Decrypt(std::span<const uint8_t> bytes, std::string* out);

// The key file's place, from the environment (see above). Creates nothing.
Status CipherKeyFilePath(std::filesystem::path* out);
// Reads the key file, or creates it (and missing folders, 0700) with a fresh random key.
Status LoadOrCreateCipherKey(const std::filesystem::path& file, CipherKey* key);
// Makes key the program's cipher key in place of the key file (tests).
void SetCipherKey(const CipherKey& key);

// The public IP address as the IP-lookup service sees it ("query" of its reply to GET /json/).
// A failed request, or a reply that is no JSON object with a text "query", is an error.
Status GetExternalIP(std::string* ip);
// Compares the public IP with the watched one of the GUI settings and sends the GUI
// "InfoGUI" "CheckExternalIP" with the result. Blocks for the duration of the lookup.
void CheckExternalIP();

}  // namespace zentrova
