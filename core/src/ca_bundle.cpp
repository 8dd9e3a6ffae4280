// CA bundles over libcrypto opened on first use (openssl_library.hpp): the program reads
// them for its own HTTP requests as well as for the engines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "openssl_library.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/tls.hpp"

namespace tavolk::tls {
namespace {

// Puts `detail` where the caller's text has "{}"; a text without it stays as it is.
std::string word(const std::string& text, std::string_view detail) {
  std::string out = text;
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

struct X509Free {
  void operator()(X509* certificate) const { openssl().x509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { openssl().bio_free(bio); }
};
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_certificate_section(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

}  // namespace

struct CaBundle::State {
  std::vector<std::unique_ptr<X509, X509Free>> certificates;
  std::string pem;
};

Result<CaBundle> CaBundle::from_pem(std::string_view pem, const CaFileRules& rules) {
  if (const std::string& failure = load_openssl(); !failure.empty())
    return fail(CoreError::invalid_input(word(rules.invalid_pem, failure)));
  const OpenSsl& o = openssl();
  o.err_clear_error();
  std::unique_ptr<BIO, BioFree> input(o.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioFree> output(o.bio_new(o.bio_s_mem()));
  if (!input || !output)
    return fail(CoreError::invalid_input(word(rules.invalid_pem, take_openssl_error())));
  auto state = std::make_shared<State>();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (o.pem_read_bio(input.get(), &name, &header, &data, &length) != 1) {
      unsigned long last = o.err_peek_last_error();
      // Running out of sections is how every bundle ends; anything else is a broken one.
      if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        o.err_clear_error();
        break;
      }
      return fail(CoreError::invalid_input(word(rules.invalid_pem, take_openssl_error())));
    }
    std::unique_ptr<X509, X509Free> certificate;
    const bool wanted = is_certificate_section(name);
    if (wanted) {
      const unsigned char* cursor = data;
      certificate.reset(o.d2i_x509(nullptr, &cursor, length));
    }
    o.crypto_free(name, OPENSSL_FILE, OPENSSL_LINE);
    o.crypto_free(header, OPENSSL_FILE, OPENSSL_LINE);
    o.crypto_free(data, OPENSSL_FILE, OPENSSL_LINE);
    if (!wanted) continue;
    if (!certificate) {
      const std::string& text =
          rules.invalid_certificate.empty() ? rules.invalid_pem : rules.invalid_certificate;
      return fail(CoreError::invalid_input(word(text, take_openssl_error())));
    }
    o.pem_write_bio_x509(output.get(), certificate.get());
    state->certificates.push_back(std::move(certificate));
  }
  if (state->certificates.empty()) return fail(CoreError::invalid_input(rules.no_certificates));
  char* text = nullptr;
  long text_length = o.bio_ctrl(output.get(), BIO_CTRL_INFO, 0, &text);  // BIO_get_mem_data
  state->pem.assign(text, static_cast<std::size_t>(text_length));
  return CaBundle(std::move(state));
}

std::size_t CaBundle::size() const {
  return state_->certificates.size();
}

const std::string& CaBundle::pem() const {
  return state_->pem;
}

X509_STORE* CaBundle::new_store() const {
  // A bundle exists only once the libraries were loaded.
  const OpenSsl& o = openssl();
  X509_STORE* store = o.x509_store_new();
  if (store == nullptr) return nullptr;
  for (const auto& certificate : state_->certificates) {
    if (o.x509_store_add_cert(store, certificate.get()) != 1) {
      o.x509_store_free(store);
      return nullptr;
    }
  }
  return store;
}

Result<CaBundle> load_ca_file(const std::filesystem::path& path, const CaFileRules& rules) {
  TAVOLK_CHECK(check_path(path.native()));
  auto unreadable = [&](int code) {
    return fail(
        CoreError::invalid_input(word(rules.unreadable, IoError::from_errno(code).to_string())));
  };
  FileDescriptor file;
  // O_NONBLOCK: a FIFO must not hold the caller until a writer comes; fstat refuses it below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rules.refuse_links ? O_NOFOLLOW : 0);
  file.fd = ::open(path.c_str(), flags);
  if (file.fd < 0) {
    if (errno == ELOOP && rules.refuse_links)
      return fail(CoreError::invalid_input(rules.not_a_file));
    return unreadable(errno);
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return unreadable(errno);
  if (!S_ISREG(status.st_mode)) return fail(CoreError::invalid_input(rules.not_a_file));

  std::string content;
  const std::uint64_t limit = rules.max_bytes + 1;
  content.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(status.st_size) + 1)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() >= limit) break;
      // The file grew since fstat: keep reading, still never past the limit.
      content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, content.size() * 2)));
    }
    ssize_t got = ::read(file.fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  if (content.size() > rules.max_bytes) return fail(CoreError::invalid_input(rules.too_large));
  return CaBundle::from_pem(content, rules);
}

}  // namespace tavolk::tls
