/*
 * Turns random bytes into identifiers. Both generators draw on the same byte source: one maps the
 * bytes onto the 58-character alphabet behind a kind prefix, the other fixes the version and
 * variant bits and prints hexadecimal. No state is kept between calls and nothing checks for a
 * duplicate, so uniqueness rests on the randomness alone.
 */
#include "core/id.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace id {

std::string_view prefix(IdKind kind) {
  switch (kind) {
    case IdKind::Repo: return "repo";
    case IdKind::Branch: return "br";
    case IdKind::Task: return "task";
  }
  return "id";
}

namespace {

// Random bytes from the operating system; falls back to std::random_device if OpenSSL cannot.
void fill_random(unsigned char* out, int n) {
  if (RAND_bytes(out, n) == 1) return;
  std::random_device device;
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
}

}  // namespace

std::string new_id(IdKind kind) {
  std::string out(prefix(kind));
  out += '_';
  std::array<unsigned char, 32> bytes{};
  std::size_t taken = 0;
  while (taken < 16) {
    fill_random(bytes.data(), static_cast<int>(bytes.size()));
    for (unsigned char b : bytes) {
      // Low six bits, values 58..63 skipped: every character is equally likely.
      const unsigned v = b & 0x3F;
      // Byte 0x41 gives 1 and adds "2"; byte 0xFA gives 58 and is dropped. As 58 of 64 values
      // pass, one batch of 32 bytes nearly always suffices.
      if (v >= kAlphabet.size()) continue;
      out += kAlphabet[v];
      if (++taken == 16) break;
    }
  }
  return out;
}

std::string new_uuid() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), static_cast<int>(bytes.size()));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace id
