#include "service/tls_identity.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/token.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"


// Crash injection for the interrupted-creation test: a forked child sets this to k
// and dies just before its k-th rename or directory removal, the steps that change
// what a later open finds. The executable's definitions win over the C library's, so
// the library's own calls come here too.
static int g_die_at_step = 0;
constexpr int kCrashedStatus = 86;

static void crash_point() {
  if (g_die_at_step > 0 && --g_die_at_step == 0) ::_exit(kCrashedStatus);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  crash_point();
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int rmdir(const char* path) noexcept {
  crash_point();
  return ::unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kIncomplete = "共享知识库加密身份不完整；为避免身份变化，已拒绝自动重建";
constexpr const char* kOpenssl = "/usr/bin/openssl";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

unsigned mode_of(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

X509Ptr load_certificate(const fs::path& path) {
  const std::string pem = read_file(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr load_key(const fs::path& path) {
  const std::string pem = read_file(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool pair_up(const fs::path& cert, const fs::path& key) {
  X509Ptr c = load_certificate(cert);
  PkeyPtr k = load_key(key);
  return c && k && X509_check_private_key(c.get(), k.get()) == 1;
}

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs the openssl command-line tool with `args` in `dir`.
ToolRun run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
  const auto outcome =
      test_support::run_program(kOpenssl, args, test_support::inherited_environment(), dir);
  return {outcome.status, outcome.out + outcome.err};
}

struct SanEntry {
  bool ip;
  std::string text;
};

std::vector<SanEntry> subject_alt_names(X509* cert) {
  std::vector<SanEntry> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      out.push_back({false, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                        ASN1_STRING_length(s))});
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
      ::inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text);
      out.push_back({true, text});
    } else {
      out.push_back({false, "<other>"});
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string common_name(X509_NAME* name) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

class TlsIdentityTest : public ::testing::Test {
 protected:
  TempDir tmp_{"tavren-tls"};
  fs::path data_ = tmp_ / "data";
  fs::path tls_ = data_ / "tls";

  TlsIdentity open() {
    Result<TlsIdentity> identity = ensure_tls_identity(data_);
    if (!identity) ADD_FAILURE() << identity.error().message;
    return identity ? *identity : TlsIdentity{};
  }

  std::set<std::string> tls_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(tls_)) names.insert(entry.path().filename());
    return names;
  }

  // openssl verify of server.pem against ca.pem; `extra` names what to check.
  ToolRun verify(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"verify", "-CAfile", (tls_ / "ca.pem").string(), "-purpose",
                                  "sslserver"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((tls_ / "server.pem").string());
    return run_openssl(args, tmp_.path());
  }
};

TEST_F(TlsIdentityTest, FreshDirectoryGetsPrivateFilesAndModesAreSetAgain) {
  const TlsIdentity identity = open();
  EXPECT_EQ(identity.cert_path, tls_ / "server.pem");
  EXPECT_EQ(identity.key_path, tls_ / "server-key.pem");
  EXPECT_EQ(identity.ca_pem, read_file(tls_ / "ca.pem"));
  const std::set<std::string> expected{"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"};
  EXPECT_EQ(tls_entries(), expected);

  const auto expect_private_modes = [&] {
    EXPECT_EQ(mode_of(tls_), 0700u);
    for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
      EXPECT_EQ(mode_of(tls_ / name), 0600u) << name;
    }
  };
  {
    SCOPED_TRACE("first open");
    expect_private_modes();
  }
  // A later open puts loosened modes back.
  ASSERT_EQ(::chmod(tls_.c_str(), 0755), 0);
  for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
    ASSERT_EQ(::chmod((tls_ / name).c_str(), 0644), 0);
  }
  open();
  {
    SCOPED_TRACE("reopened after the modes were loosened");
    expect_private_modes();
  }
  for (const char* name : {"ca-key.pem", "server-key.pem"}) {
    EXPECT_TRUE(read_file(tls_ / name).starts_with("-----BEGIN PRIVATE KEY-----\n")) << name;
  }
}

TEST_F(TlsIdentityTest, CaBase64IsUnpaddedUrlSafeFormOfPemText) {
  const TlsIdentity identity = open();
  // Standard Base64 by OpenSSL, turned into the URL-safe alphabet without padding.
  std::string standard(4 * ((identity.ca_pem.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(standard.data()),
                                     reinterpret_cast<const unsigned char*>(identity.ca_pem.data()),
                                     static_cast<int>(identity.ca_pem.size()));
  standard.resize(static_cast<std::size_t>(length));
  std::string expected;
  for (char c : standard) {
    if (c == '+')
      expected += '-';
    else if (c == '/')
      expected += '_';
    else if (c != '=')
      expected += c;
  }
  EXPECT_EQ(identity.ca_pem_b64, expected);
  EXPECT_EQ(base64url_decode(identity.ca_pem_b64), identity.ca_pem);
}

TEST_F(TlsIdentityTest, ServerCertificateVerifiesForLocalhostAndEverySan) {
  open();
  X509Ptr server = load_certificate(tls_ / "server.pem");
  ASSERT_TRUE(server);
  const std::vector<SanEntry> sans = subject_alt_names(server.get());
  ASSERT_GE(sans.size(), 3u);
  EXPECT_FALSE(sans[0].ip);
  EXPECT_EQ(sans[0].text, "localhost");
  EXPECT_TRUE(sans[1].ip);
  EXPECT_EQ(sans[1].text, "127.0.0.1");
  EXPECT_TRUE(sans[2].ip);
  EXPECT_EQ(sans[2].text, "::1");

  std::set<std::string> seen;
  for (const SanEntry& san : sans) {
    SCOPED_TRACE(san.text);
    EXPECT_TRUE(seen.insert(san.text).second) << "listed twice";
    const ToolRun run = verify({san.ip ? "-verify_ip" : "-verify_hostname", san.text});
    EXPECT_EQ(run.status, 0) << run.output;
  }

  // Every usable interface address of this moment is named.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
      if (a->sin_addr.s_addr == 0 || (b[0] & 0xf0) == 0xe0) continue;
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr) || IN6_IS_ADDR_MULTICAST(&a->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    EXPECT_TRUE(seen.count(text)) << "interface " << entry->ifa_name << " address " << text;
  }
  ::freeifaddrs(list);

  // The checks do refuse what the certificate does not name.
  EXPECT_NE(verify({"-verify_hostname", "example.com"}).status, 0);
  const char* foreign_ip = "198.51.100.7";
  ASSERT_FALSE(seen.count(foreign_ip));
  EXPECT_NE(verify({"-verify_ip", foreign_ip}).status, 0);
}

// A certificate signed with the server key must not verify: the server certificate is
// no CA. The same kind of certificate signed by the CA shows the probe itself is sound.
TEST_F(TlsIdentityTest, ServerCertificateIsNotAcceptedAsCa) {
  open();
  X509Ptr ca = load_certificate(tls_ / "ca.pem");
  X509Ptr server = load_certificate(tls_ / "server.pem");
  PkeyPtr ca_key = load_key(tls_ / "ca-key.pem");
  PkeyPtr server_key = load_key(tls_ / "server-key.pem");
  ASSERT_TRUE(ca && server && ca_key && server_key);
  EXPECT_LT(X509_get_ext_by_NID(server.get(), NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_check_ca(server.get()), 0);

  struct Case {
    const char* name;
    X509* issuer;
    EVP_PKEY* issuer_key;
    bool verifies;
  };
  const Case cases[] = {{"signed by the CA", ca.get(), ca_key.get(), true},
                        {"signed by the server key", server.get(), server_key.get(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr leaf(X509_new());
    ASSERT_TRUE(key && leaf);
    X509_set_version(leaf.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 7);
    X509_set_pubkey(leaf.get(), key.get());
    X509_NAME_add_entry_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(c.issuer));
    X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 3600);
    ASSERT_GT(X509_sign(leaf.get(), c.issuer_key, EVP_sha256()), 0);
    const fs::path leaf_path = tmp_ / "leaf.pem";
    FILE* out = std::fopen(leaf_path.c_str(), "w");
    ASSERT_TRUE(out);
    PEM_write_X509(out, leaf.get());
    std::fclose(out);

    const ToolRun run = run_openssl({"verify", "-CAfile", (tls_ / "ca.pem").string(), "-untrusted",
                                     (tls_ / "server.pem").string(), leaf_path.string()},
                                    tmp_.path());
    EXPECT_EQ(run.status == 0, c.verifies) << run.output;
    if (!c.verifies) {
      EXPECT_NE(run.output.find("invalid CA certificate"), std::string::npos) << run.output;
    }
  }
}

TEST_F(TlsIdentityTest, CertificatesCarryTheirProfiles) {
  open();
  X509Ptr ca = load_certificate(tls_ / "ca.pem");
  X509Ptr server = load_certificate(tls_ / "server.pem");
  ASSERT_TRUE(ca && server);

  EXPECT_EQ(common_name(X509_get_subject_name(ca.get())), "TAVREN Shared Knowledge CA");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(ca.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(ca.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca.get()), -1);
  EXPECT_EQ(X509_get_key_usage(ca.get()),
            unsigned{KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN});
  EXPECT_EQ(X509_get_extended_key_usage(ca.get()), UINT32_MAX);  // none present
  EXPECT_EQ(X509_get0_authority_key_id(ca.get()), nullptr);

  EXPECT_EQ(common_name(X509_get_subject_name(server.get())), "TAVREN Shared Knowledge");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(server.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(server.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(X509_get_key_usage(server.get()), unsigned{KU_DIGITAL_SIGNATURE});
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), unsigned{XKU_SSL_SERVER});
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(server.get());
  const ASN1_OCTET_STRING* ca_ski = X509_get0_subject_key_id(ca.get());
  ASSERT_TRUE(aki && ca_ski);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, ca_ski), 0);

  for (X509* cert : {ca.get(), server.get()}) {
    SCOPED_TRACE(common_name(X509_get_subject_name(cert)));
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    char group[64] = {};
    EXPECT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(cert), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");

    std::tm from{}, until{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until), 1);
    EXPECT_EQ(std::vector<int>({from.tm_year + 1900, from.tm_mon, from.tm_mday, from.tm_hour,
                                from.tm_min, from.tm_sec}),
              std::vector<int>({1975, 0, 1, 0, 0, 0}));
    EXPECT_EQ(std::vector<int>({until.tm_year + 1900, until.tm_mon, until.tm_mday, until.tm_hour,
                                until.tm_min, until.tm_sec}),
              std::vector<int>({4096, 0, 1, 0, 0, 0}));

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
    EXPECT_GE(ASN1_STRING_length(serial), 1);
    EXPECT_LE(ASN1_STRING_length(serial), 20);
  }
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(server.get())), 0);
}

TEST_F(TlsIdentityTest, CaIsKeptAcrossOpensWhileServerCertificateIsRenewed) {
  const TlsIdentity first = open();
  const std::string ca_key = read_file(tls_ / "ca-key.pem");
  const std::string server_cert = read_file(tls_ / "server.pem");
  const std::string server_key = read_file(tls_ / "server-key.pem");

  const TlsIdentity second = open();
  EXPECT_EQ(second.ca_pem_b64, first.ca_pem_b64);
  EXPECT_EQ(second.ca_pem, first.ca_pem);
  EXPECT_EQ(read_file(tls_ / "ca-key.pem"), ca_key);
  EXPECT_NE(read_file(tls_ / "server.pem"), server_cert);
  EXPECT_NE(read_file(tls_ / "server-key.pem"), server_key);
  EXPECT_TRUE(pair_up(tls_ / "server.pem", tls_ / "server-key.pem"));
  const ToolRun run = verify({"-verify_hostname", "localhost"});
  EXPECT_EQ(run.status, 0) << run.output;

  // With both CA files gone, the next open makes a new CA.
  fs::remove(tls_ / "ca.pem");
  fs::remove(tls_ / "ca-key.pem");
  EXPECT_NE(open().ca_pem_b64, first.ca_pem_b64);
}

TEST_F(TlsIdentityTest, LoneCaFileRefusesOpenAndWritesNothing) {
  for (const char* removed : {"ca-key.pem", "ca.pem"}) {
    SCOPED_TRACE(std::string("without ") + removed);
    fs::remove_all(data_);
    open();
    fs::remove(tls_ / removed);
    const std::string kept_name = std::string(removed) == "ca.pem" ? "ca-key.pem" : "ca.pem";
    const std::string kept = read_file(tls_ / kept_name);
    const std::string server = read_file(tls_ / "server.pem");
    // Not even a staging directory is tidied away.
    fs::create_directory(tls_ / "ca-staging");
    write_file(tls_ / "ca-staging" / "stray", "x");

    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<TlsIdentity> identity = ensure_tls_identity(data_);
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().message, kIncomplete);
    }
    EXPECT_FALSE(fs::exists(tls_ / removed));
    EXPECT_EQ(read_file(tls_ / kept_name), kept);
    EXPECT_EQ(read_file(tls_ / "server.pem"), server);
    EXPECT_TRUE(fs::exists(tls_ / "ca-staging" / "stray"));
  }
}

TEST_F(TlsIdentityTest, CaKeyOfAnotherCertificateRefusesOpenAndRewritesNothing) {
  open();
  const fs::path other = tmp_ / "other";
  ASSERT_TRUE(ensure_tls_identity(other));
  fs::copy_file(other / "tls" / "ca-key.pem", tls_ / "ca-key.pem",
                fs::copy_options::overwrite_existing);
  std::map<std::string, std::string> before;
  for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
    before[name] = read_file(tls_ / name);
  }

  Result<TlsIdentity> identity = ensure_tls_identity(data_);
  ASSERT_FALSE(identity);
  const std::string& message = identity.error().message;
  EXPECT_TRUE(message.starts_with("共享知识库加密密钥与加密证书不匹配")) << message;
  EXPECT_NE(message.find((tls_ / "ca.pem").string()), std::string::npos) << message;
  EXPECT_NE(message.find((tls_ / "ca-key.pem").string()), std::string::npos) << message;
  for (const auto& [name, content] : before) EXPECT_EQ(read_file(tls_ / name), content) << name;
  EXPECT_EQ(tls_entries(), (std::set<std::string>{"ca.pem", "ca-key.pem", "server.pem",
                                                  "server-key.pem"}));
}

TEST_F(TlsIdentityTest, UnreadableCaFilesGiveTheirMessages) {
  struct Case {
    const char* file;
    const char* content;
    const char* prefix;
  };
  const Case cases[] = {
      {"ca-key.pem", "not a key\n", "共享知识库加密密钥无效："},
      {"ca-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "共享知识库加密密钥无效："},
      {"ca.pem", "not a certificate\n", "共享知识库加密证书无效："},
      {"ca.pem", "\xff\xfe not UTF-8\n", "无法读取共享知识库加密身份："},
      {"ca-key.pem", "\xff\xfe not UTF-8\n", "无法读取共享知识库加密密钥："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    fs::remove_all(data_);
    open();
    write_file(tls_ / c.file, c.content);
    Result<TlsIdentity> identity = ensure_tls_identity(data_);
    ASSERT_FALSE(identity);
    EXPECT_TRUE(identity.error().message.starts_with(c.prefix)) << identity.error().message;
    EXPECT_GT(identity.error().message.size(), std::string(c.prefix).size());
  }

  // A data directory that cannot hold a tls subdirectory.
  fs::remove_all(data_);
  write_file(data_, "a file\n");
  Result<TlsIdentity> identity = ensure_tls_identity(data_);
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().message.starts_with("无法创建加密身份目录："))
      << identity.error().message;
}

// The process dies just before each rename or directory removal of a first open in
// turn; whatever it left, the next open must end with one whole CA pair, never a
// refusal, and keep any CA file that had already reached its place.
TEST_F(TlsIdentityTest, InterruptedCaCreationRecoversAtEveryCrashPoint) {
  int crash_points = 0;
  bool completed = false;
  for (int k = 1; k <= 32 && !completed; ++k) {
    SCOPED_TRACE("crash before step " + std::to_string(k));
    fs::remove_all(data_);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_die_at_step = k;
      ::_exit(ensure_tls_identity(data_) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) {
      completed = true;
      continue;
    }
    ASSERT_EQ(WEXITSTATUS(status), kCrashedStatus);
    ++crash_points;

    // What the crash left is no CA, the whole CA, or the key with its certificate
    // still staged.
    const bool had_cert = fs::exists(tls_ / "ca.pem");
    const bool had_key = fs::exists(tls_ / "ca-key.pem");
    if (had_cert) {
      EXPECT_TRUE(had_key);
    } else if (had_key) {
      EXPECT_TRUE(fs::exists(tls_ / "ca-staging" / "ca.pem"));
    }
    const std::string cert_before = had_cert ? read_file(tls_ / "ca.pem") : "";
    const std::string key_before = had_key ? read_file(tls_ / "ca-key.pem") : "";

    open();
    const std::set<std::string> expected{"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"};
    EXPECT_EQ(tls_entries(), expected);
    EXPECT_TRUE(pair_up(tls_ / "ca.pem", tls_ / "ca-key.pem"));
    if (had_cert) {
      EXPECT_EQ(read_file(tls_ / "ca.pem"), cert_before);
    }
    if (had_key) {
      EXPECT_EQ(read_file(tls_ / "ca-key.pem"), key_before);
    }
    EXPECT_EQ(mode_of(tls_ / "ca.pem"), 0600u);
    EXPECT_EQ(mode_of(tls_ / "ca-key.pem"), 0600u);
    const ToolRun run = verify({"-verify_hostname", "localhost"});
    EXPECT_EQ(run.status, 0) << run.output;
  }
  EXPECT_TRUE(completed);
  // Two staged writes, two moves into place, the staging removal and the two server
  // files at the least.
  EXPECT_GE(crash_points, 7);
}

// Only a staged certificate of the key already in place is finished; one of another
// key would make a pair that signs nothing its certificate vouches for.
TEST_F(TlsIdentityTest, StagedCertificateOfAnotherKeyIsNotAdopted) {
  open();
  const std::string other_cert = read_file(tls_ / "ca.pem");
  fs::remove_all(data_);
  open();
  const std::string key = read_file(tls_ / "ca-key.pem");
  fs::remove(tls_ / "ca.pem");
  fs::create_directory(tls_ / "ca-staging");
  write_file(tls_ / "ca-staging" / "ca.pem", other_cert);

  Result<TlsIdentity> identity = ensure_tls_identity(data_);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, kIncomplete);
  EXPECT_FALSE(fs::exists(tls_ / "ca.pem"));
  EXPECT_EQ(read_file(tls_ / "ca-key.pem"), key);
  EXPECT_EQ(read_file(tls_ / "ca-staging" / "ca.pem"), other_cert);
}

}  // namespace
}  // namespace tavren
