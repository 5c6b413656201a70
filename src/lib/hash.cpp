#include "lib/hash.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tavren {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// SHA-256 over valid arguments cannot fail short of memory exhaustion, which ends
// the process everywhere else too.
void check(int ok) {
  if (ok != 1) std::abort();
}

MdCtx new_sha256_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  check(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr));
  return ctx;
}

Sha256Digest finish(EVP_MD_CTX* ctx) {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx, digest.data(), &length));
  if (length != digest.size()) std::abort();
  return digest;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  MdCtx ctx = new_sha256_ctx();
  check(EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()));
  return finish(ctx.get());
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string hash_device_token(std::string_view token) { return sha256_hex(token); }

struct Sha256Stream::Context {
  MdCtx ctx = new_sha256_ctx();
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  check(EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()));
}

std::string Sha256Stream::finish_hex() {
  std::string hex = hex_lower(finish(context_->ctx.get()));
  context_->ctx = new_sha256_ctx();
  return hex;
}

Result<std::string, std::error_code> sha256_file_hex(int fd, std::size_t buffer_size) {
  std::vector<std::uint8_t> buffer(buffer_size);
  MdCtx ctx = new_sha256_ctx();
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return std::error_code(errno, std::system_category());
    if (n == 0) break;
    check(EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)));
  }
  return hex_lower(finish(ctx.get()));
}

}  // namespace tavren
