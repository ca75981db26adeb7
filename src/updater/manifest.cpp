// The update manifest and its signature: everything of the updater that reads outside bytes
// without touching the network or the file system.
#include <openssl/evp.h>

#include <algorithm>

#include "lib/env.hpp"
#include "updater/updater.hpp"

namespace ostrel::updater {

namespace {

constexpr std::size_t kSignatureBytes = 64;

// The name is appended to the feed URL, so it has to be one plain file name: "/" is not in the
// allowed set, and the ban on a leading dot also rules out "..".
bool valid_package_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
         std::string_view::npos;
}

// An empty text passes, so callers check the length as well.
bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Checks the fields in order and returns the first error, so a manifest that comes back with a
// version also has a package, size and hash that passed.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which the object test below
  // rejects too.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected("the update manifest is not a JSON object");
  Manifest m;
  auto version = j.find("version");
  // A missing or null version is no error: it means there is no release, and the other fields are
  // not looked at.
  if (version == j.end() || version->is_null()) return m;
  if (!version->is_string() || version->get_ref<const std::string&>().empty()) {
    return std::unexpected("the update manifest's version is not a text");
  }
  // Compared with "0" only to learn whether the text parses as a version; the order is ignored.
  if (auto valid = compare_versions(version->get<std::string>(), "0"); !valid) return std::unexpected(valid.error());
  m.version = version->get<std::string>();
  auto package = j.find("package");
  if (package == j.end() || !package->is_string() || !valid_package_name(package->get_ref<const std::string&>())) {
    return std::unexpected("the update manifest names no valid package file");
  }
  m.package = package->get<std::string>();
  auto size = j.find("size");
  // Negative and fractional numbers are not unsigned and fail here. Zero is refused because
  // install divides by the size.
  if (size == j.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0) {
    return std::unexpected("the update manifest gives no package size");
  }
  m.size = size->get<std::uint64_t>();
  auto sha = j.find("sha256");
  if (sha == j.end() || !sha->is_string() || sha->get_ref<const std::string&>().size() != 64 ||
      !is_hex(sha->get_ref<const std::string&>())) {
    return std::unexpected("the update manifest gives no SHA-256 of the package");
  }
  // install compares this with the lower-case output of to_hex, so upper-case digits must be
  // folded first.
  m.sha256 = lower(sha->get<std::string>());
  return m;
}

// Expects the 64 raw signature bytes, not hex or base64; a file with a trailing newline has 65 and
// fails.
bool signature_valid(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureBytes) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  // Ed25519 does its own hashing, so no digest is named and the message is verified in one call.
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::expected<std::vector<std::uint64_t>, std::string> {
    std::vector<std::uint64_t> out;
    std::size_t i = 0;
    while (i <= v.size()) {
      std::size_t j = v.find('.', i);
      if (j == std::string_view::npos) j = v.size();
      const std::string_view part = v.substr(i, j - i);
      // Eighteen digits always fit in 64 bits, so stoull can't overflow. The loop also runs at i
      // == size, so "" and "1." yield an empty part and are rejected.
      if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::unexpected("not a version: \"" + utf8_lossy(v) + "\"");
      }
      out.push_back(std::stoull(std::string(part)));
      i = j + 1;
    }
    return out;
  };
  auto pa = parts(a);
  if (!pa) return std::unexpected(pa.error());
  auto pb = parts(b);
  if (!pb) return std::unexpected(pb.error());
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so "1.2" equals "1.2.0". Parts compare as numbers, so "1.10" is
    // newer than "1.9".
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<PublicKey> key_from_hex(std::string_view hex) {
  // Checking the digits first keeps stoi below from throwing; each pair becomes one byte, "1f"
  // giving 31.
  if (hex.size() != 64 || !is_hex(hex)) return std::nullopt;
  PublicKey key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16));
  return key;
}

}  // namespace ostrel::updater
