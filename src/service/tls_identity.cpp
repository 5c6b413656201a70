#include "service/tls_identity.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "lib/crypto.hpp"
#include "lib/fs.hpp"
#include "lib/token.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIncomplete = "共享知识库加密身份不完整；为避免身份变化，已拒绝自动重建";
constexpr const char* kStagingDir = "ca-staging";
constexpr const char* kCaCommonName = "TAVREN Shared Knowledge CA";
constexpr const char* kServerCommonName = "TAVREN Shared Knowledge";
// RFC 5280 encodes years up to 2049 as UTCTime and later ones as GeneralizedTime;
// ASN1_TIME_set_string_X509 picks the form.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using IfaddrsPtr = std::unique_ptr<ifaddrs, Freer<ifaddrs, freeifaddrs>>;

bool path_exists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text());
  return {};
}

// ---- PEM ---------------------------------------------------------------------------

// Refuses to prompt for a passphrase: an encrypted key is simply not one of ours.
int no_passphrase(char*, int, int, void*) { return 0; }

BioPtr memory_source(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

PkeyPtr read_private_key(std::string_view pem) {
  BioPtr bio = memory_source(pem);
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

X509Ptr read_certificate(std::string_view pem) {
  BioPtr bio = memory_source(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
}

std::optional<std::string> memory_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size < 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// PKCS #8 "PRIVATE KEY" PEM.
std::optional<std::string> private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  return memory_text(bio.get());
}

std::optional<std::string> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
  return memory_text(bio.get());
}

// ---- Certificates ------------------------------------------------------------------

struct SubjectName {
  std::string text;
  std::vector<unsigned char> ip;  // 4 or 16 bytes for an address; empty for a DNS name
};

PkeyPtr generate_p256_key() { return PkeyPtr(EVP_EC_gen("P-256")); }

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool add_subject_alt_names(X509* cert, const std::vector<SubjectName>& names) {
  GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
  if (!list) return false;
  for (const SubjectName& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (!entry) return false;
    ASN1_STRING* value = name.ip.empty() ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    const bool filled =
        value &&
        (name.ip.empty()
             ? ASN1_STRING_set(value, name.text.data(), static_cast<int>(name.text.size()))
             : ASN1_OCTET_STRING_set(value, name.ip.data(), static_cast<int>(name.ip.size())));
    if (!filled) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(entry);
      return false;
    }
    GENERAL_NAME_set0_value(entry, name.ip.empty() ? GEN_DNS : GEN_IPADD, value);
    if (sk_GENERAL_NAME_push(list.get(), entry) == 0) {
      GENERAL_NAME_free(entry);
      return false;
    }
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// A random positive serial of 16 bytes (RFC 5280 allows up to 20).
bool set_random_serial(X509* cert) {
  std::array<std::uint8_t, 16> bytes;
  random_bytes(bytes);
  bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0x7f) | 0x40);
  BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A version 3 certificate for `key` named `common_name`, signed with ECDSA over
// SHA-256 by `issuer_key`: self-signed for the CA (no `issuer`), otherwise a TLS server
// certificate for `names`. Null on failure, with OpenSSL's error queued.
X509Ptr build_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                          EVP_PKEY* issuer_key, const std::vector<SubjectName>& names) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const bool basics =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_random_serial(cert.get()) &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1 &&
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) == 1 &&
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) == 1;
  if (!basics) return nullptr;

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  bool extended = add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    extended = extended &&
               add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
               add_extension(cert.get(), &ctx, NID_key_usage,
                             "critical,digitalSignature,keyCertSign,cRLSign");
  } else {
    extended = extended &&
               add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
               add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
               add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
               add_subject_alt_names(cert.get(), names);
  }
  if (!extended || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// "localhost", 127.0.0.1 and ::1, then every interface address in the order the
// system lists them, except unspecified and multicast addresses, each text once.
Result<std::vector<SubjectName>> server_names() {
  std::vector<SubjectName> names = {{"localhost", {}}, {"127.0.0.1", {127, 0, 0, 1}}, {"::1", {}}};
  names[2].ip.assign(16, 0);
  names[2].ip[15] = 1;

  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return fail("无法读取本机网络地址：" + errno_text());
  IfaddrsPtr list(raw);
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    SubjectName name;
    char text[INET6_ADDRSTRLEN];
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&in4->sin_addr);
      name.ip.assign(b, b + 4);
      if (in4->sin_addr.s_addr == htonl(INADDR_ANY) || (b[0] & 0xf0) == 0xe0) continue;
      if (!::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text)) continue;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
      name.ip.assign(b, b + 16);
      if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || b[0] == 0xff) continue;
      // The text form carries no zone: a SAN names the address alone.
      if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
    } else {
      continue;
    }
    name.text = text;
    const bool listed = std::any_of(names.begin(), names.end(),
                                    [&](const SubjectName& n) { return n.text == name.text; });
    if (!listed) names.push_back(std::move(name));
  }
  return names;
}

// ---- The CA pair on disk -----------------------------------------------------------

// True when `cert` is a certificate for `key`, both read.
bool pair_up(const X509Ptr& cert, const PkeyPtr& key) {
  const bool pair = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return pair;
}

// True when `cert_path` holds a certificate for the key in `key_path`.
bool files_pair_up(const fs::path& cert_path, const fs::path& key_path) {
  Result<std::string> cert_text = read_utf8_file(cert_path);
  Result<std::string> key_text = read_utf8_file(key_path);
  return cert_text && key_text &&
         pair_up(read_certificate(*cert_text), read_private_key(*key_text));
}

// Finishes or discards what an interrupted CA creation left in the staging directory.
// The one state in between that is finished is the key in place with its own
// certificate still staged; a lone CA file otherwise is left, staging and all, for the
// refusal that follows.
Result<void> recover_ca_staging(const fs::path& tls) {
  const fs::path staging = tls / kStagingDir;
  struct stat info;
  if (::lstat(staging.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_text());
  }
  const fs::path cert = tls / "ca.pem";
  const fs::path key = tls / "ca-key.pem";
  const bool has_cert = path_exists(cert);
  if (has_cert != path_exists(key)) {
    const fs::path staged_cert = staging / "ca.pem";
    // A staged certificate of another key is not ours to pair with this one.
    if (has_cert || !path_exists(staged_cert) || !files_pair_up(staged_cert, key)) return {};
    TAVREN_TRY(rename_file(staged_cert, cert));
    TAVREN_TRY(sync_directory(tls));
  }
  std::error_code error;
  fs::remove_all(staging, error);
  if (error) return fail(io_error_text(error));
  return sync_directory(tls);
}

// Writes a new CA pair into the staging directory, then moves the key and after it
// the certificate into place. Neither CA file exists when this runs.
Result<void> create_ca(const fs::path& tls) {
  const fs::path staging = tls / kStagingDir;
  ERR_clear_error();
  PkeyPtr key = generate_p256_key();
  if (!key) return fail(openssl_error_text("unknown error"));
  X509Ptr cert = build_certificate(key.get(), kCaCommonName, nullptr, key.get(), {});
  if (!cert) return fail(openssl_error_text("unknown error"));
  std::optional<std::string> key_pem = private_key_pem(key.get());
  std::optional<std::string> cert_pem = certificate_pem(cert.get());
  if (!key_pem || !cert_pem) return fail(openssl_error_text("unknown error"));

  if (::mkdir(staging.c_str(), 0700) != 0) return fail(errno_text());
  TAVREN_TRY(write_private_file(staging / "ca-key.pem", *key_pem, true));
  TAVREN_TRY(write_private_file(staging / "ca.pem", *cert_pem, true));
  TAVREN_TRY(sync_directory(staging));
  TAVREN_TRY(rename_file(staging / "ca-key.pem", tls / "ca-key.pem"));
  TAVREN_TRY(sync_directory(tls));
  TAVREN_TRY(rename_file(staging / "ca.pem", tls / "ca.pem"));
  TAVREN_TRY(sync_directory(tls));
  if (::rmdir(staging.c_str()) != 0) return fail(errno_text());
  return sync_directory(tls);
}

Result<void> set_private_mode(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail(errno_text());
  return {};
}

}  // namespace

Result<void> issue_server_certificate(std::string_view ca_pem, std::string_view ca_key_pem,
                                      const fs::path& cert_path, const fs::path& key_path) {
  ERR_clear_error();
  PkeyPtr ca_key = read_private_key(ca_key_pem);
  if (!ca_key) return fail("共享知识库加密密钥无效：" + openssl_error_text("unknown error"));
  X509Ptr ca_cert = read_certificate(ca_pem);
  if (!ca_cert) return fail("共享知识库加密证书无效：" + openssl_error_text("unknown error"));
  TAVREN_TRY_ASSIGN(std::vector<SubjectName> names, server_names());

  const std::string refused = "无法签发共享知识库服务证书：";
  PkeyPtr key = generate_p256_key();
  if (!key) return fail(refused + openssl_error_text("unknown error"));
  X509Ptr cert =
      build_certificate(key.get(), kServerCommonName, ca_cert.get(), ca_key.get(), names);
  if (!cert) return fail(refused + openssl_error_text("unknown error"));
  std::optional<std::string> key_pem = private_key_pem(key.get());
  std::optional<std::string> cert_pem = certificate_pem(cert.get());
  if (!key_pem || !cert_pem) return fail(refused + openssl_error_text("unknown error"));

  TAVREN_TRY(write_private_file(key_path, *key_pem, true));
  return write_private_file(cert_path, *cert_pem, true);
}

Result<TlsIdentity> ensure_tls_identity(const fs::path& data_dir) {
  const fs::path tls = data_dir / "tls";
  std::error_code error;
  fs::create_directories(tls, error);
  if (error) return fail("无法创建加密身份目录：" + io_error_text(error));
  if (::chmod(tls.c_str(), 0700) != 0) return fail(errno_text());

  TAVREN_TRY(recover_ca_staging(tls));
  const fs::path ca_path = tls / "ca.pem";
  const fs::path ca_key_path = tls / "ca-key.pem";
  const bool has_cert = path_exists(ca_path);
  const bool has_key = path_exists(ca_key_path);
  if (has_cert != has_key) return fail(kIncomplete);
  if (!has_cert) TAVREN_TRY(create_ca(tls));
  TAVREN_TRY(set_private_mode(ca_path));
  TAVREN_TRY(set_private_mode(ca_key_path));

  Result<std::string> ca_pem = read_utf8_file(ca_path);
  if (!ca_pem) return fail("无法读取共享知识库加密身份：" + ca_pem.error().message);
  Result<std::string> ca_key_pem = read_utf8_file(ca_key_path);
  if (!ca_key_pem) return fail("无法读取共享知识库加密密钥：" + ca_key_pem.error().message);

  // A certificate signed with another key would not verify against ca.pem, so every
  // client pinning it would fail against a server that looks healthy. Keys and
  // certificates that do not parse get their own messages from the issuing below.
  const X509Ptr ca_cert = read_certificate(*ca_pem);
  const PkeyPtr ca_key = read_private_key(*ca_key_pem);
  if (ca_cert && ca_key && !pair_up(ca_cert, ca_key)) {
    return fail("共享知识库加密密钥与加密证书不匹配（" + ca_key_path.string() + " 与 " +
                ca_path.string() + "）");
  }
  ERR_clear_error();

  TlsIdentity identity;
  identity.cert_path = tls / "server.pem";
  identity.key_path = tls / "server-key.pem";
  TAVREN_TRY(issue_server_certificate(*ca_pem, *ca_key_pem, identity.cert_path, identity.key_path));
  identity.ca_pem_b64 = base64url_encode(*ca_pem);
  identity.ca_pem = std::move(*ca_pem);
  return identity;
}

}  // namespace tavren
