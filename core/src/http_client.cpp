#include "tavolk/core/http_client.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <atomic>
#include <mutex>

#include "openssl_library.hpp"
#include "tavolk/core/dynamic_library.hpp"

namespace tavolk::http {

namespace {

// libcurl is opened on the first request instead of being linked: with the TLS, LDAP and
// SASL libraries it brings, it would add a dozen libraries to every start of the program,
// and most runs send no HTTP request at all.
struct Curl {
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

Curl loaded_curl;

// Opens libcurl once; the text says why it could not be, empty when it was. The library
// stays loaded for the life of the process.
const std::string& load_curl() {
  static const std::string failure = []() -> std::string {
    static DynamicLibrary library("libcurl.so.4", "libcurl");
    Curl& c = loaded_curl;
    library.bind(c.version_info, "curl_version_info");
    library.bind(c.global_init, "curl_global_init");
    library.bind(c.easy_init, "curl_easy_init");
    library.bind(c.easy_cleanup, "curl_easy_cleanup");
    library.bind(c.easy_setopt, "curl_easy_setopt");
    library.bind(c.easy_getinfo, "curl_easy_getinfo");
    library.bind(c.easy_strerror, "curl_easy_strerror");
    library.bind(c.multi_init, "curl_multi_init");
    library.bind(c.multi_cleanup, "curl_multi_cleanup");
    library.bind(c.multi_add_handle, "curl_multi_add_handle");
    library.bind(c.multi_remove_handle, "curl_multi_remove_handle");
    library.bind(c.multi_perform, "curl_multi_perform");
    library.bind(c.multi_poll, "curl_multi_poll");
    library.bind(c.multi_wakeup, "curl_multi_wakeup");
    library.bind(c.multi_info_read, "curl_multi_info_read");
    library.bind(c.multi_strerror, "curl_multi_strerror");
    library.bind(c.slist_append, "curl_slist_append");
    library.bind(c.slist_free_all, "curl_slist_free_all");
    library.bind(c.url, "curl_url");
    library.bind(c.url_cleanup, "curl_url_cleanup");
    library.bind(c.url_set, "curl_url_set");
    library.bind(c.url_get, "curl_url_get");
    library.bind(c.free, "curl_free");
    if (!library.failure().empty()) return library.failure();
    // An older libcurl ignores the options it does not know, among them the ones that
    // restrict protocols and trust; such a library is refused.
    const curl_version_info_data* info = c.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < LIBCURL_VERSION_NUM)
      return std::string("libcurl ") + (info != nullptr ? info->version : "?") +
             " is older than the " LIBCURL_VERSION " this program was built with";
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "libcurl could not start";
    return {};
  }();
  return failure;
}

// libcurl's functions, once load_curl() succeeded.
const Curl& curl() {
  return loaded_curl;
}

}  // namespace

// The cancelling thread wakes the multi handle that the request waits on; `mutex` keeps the
// handle from being destroyed under it.
struct Cancellation::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* waiting = nullptr;  // the multi handle of the request now running, if any
};

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::cancel() const {
  state_->cancelled.store(true);
  std::lock_guard lock(state_->mutex);
  if (state_->waiting != nullptr) curl().multi_wakeup(state_->waiting);
}

bool Cancellation::cancelled() const {
  return state_->cancelled.load();
}

namespace {

// The answer's head (every header line together) is bounded too; libcurl bounds each line.
constexpr std::size_t kHeadLimit = 256u << 10;
// How long one wait may last when libcurl has nothing sooner; a cancel wakes it at once.
constexpr int kLongestWaitMs = 1000;

HttpError error(HttpError::Kind kind, std::string text) {
  return {kind, std::move(text)};
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != text.npos;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

struct Transfer {
  const Request* request = nullptr;
  const ClientOptions* options = nullptr;
  CURL* easy = nullptr;
  Response response;
  std::size_t head_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  bool over_request = false;  // too large for what the request has left, not for its cap
  bool head_too_large = false;
  bool skipped = false;  // an error status whose body the caller did not want
  bool callback_failed = false;
};

// Runs once the final answer's head is in: the declared length, the caller's start hook,
// and the early ends (error status skipped, declared length over the cap).
bool head_complete(Transfer& t) {
  if (t.started) return true;
  long status = 0;
  curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer (100 Continue); the real one follows
  t.started = true;
  t.response.status = status;
  curl_off_t length = -1;
  curl().easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.response.declared_length = static_cast<std::uint64_t>(length);
  if (t.request->skip_error_bodies && (status < 200 || status > 299)) {
    t.skipped = true;
    return false;
  }
  if (t.response.declared_length && *t.response.declared_length > t.request->max_body_bytes) {
    t.too_large = true;
    return false;
  }
  if (t.request->keep_body && t.response.declared_length &&
      !RequestBudget::current().fits(*t.response.declared_length)) {
    t.too_large = t.over_request = true;
    return false;
  }
  if (t.request->on_start) t.request->on_start(t.response.declared_length);
  return true;
}

// libcurl's callbacks run inside its C frames, which no exception may cross: a block past the
// request's budget stops the transfer as an answer that does not fit, any other failure as one
// that ended without an answer.
template <class Callback>
size_t within_callback(Transfer& t, Callback&& callback) {
  try {
    return callback();
  } catch (const BudgetExceeded&) {
    t.too_large = t.over_request = true;
  } catch (...) {
    t.callback_failed = true;
  }
  return 0;
}

size_t read_header(Transfer& t, char* data, size_t bytes);
size_t read_body(Transfer& t, char* data, size_t bytes);

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return within_callback(t, [&] { return read_header(t, data, size * count); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return within_callback(t, [&] { return read_body(t, data, size * count); });
}

size_t read_header(Transfer& t, char* data, size_t bytes) {
  std::string_view line(data, bytes);
  t.head_bytes += bytes;
  if (t.head_bytes > kHeadLimit) {
    t.head_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer's status line: an interim answer's fields are not the final ones.
    t.response.headers.clear();
    t.head_bytes = bytes;
    return bytes;
  }
  if (line == "\r\n" || line == "\n") return head_complete(t) ? bytes : 0;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    trim(line.substr(colon + 1)));
  return bytes;
}

size_t read_body(Transfer& t, char* data, size_t bytes) {
  if (!head_complete(t)) return 0;
  if (bytes > t.request->max_body_bytes - t.received) {
    t.too_large = true;
    return 0;  // libcurl stops with a write error
  }
  t.received += bytes;
  if (t.request->keep_body) t.response.body.append(data, bytes);
  if (t.request->on_chunk) t.request->on_chunk(std::string_view(data, bytes));
  return bytes;
}

// Our trust store replaces whatever libcurl would load: the bundle's roots only, or the
// system store as OpenSSL finds it (the same roots tls::ClientContext trusts). libcurl has
// loaded OpenSSL by now; these calls reach the same libraries.
CURLcode on_ssl_context(CURL*, void* context, void* user) {
  // Inside libcurl's frames, which no exception may cross: what little this takes is charged
  // softly.
  RequestBudget::Soft inside_libcurl;
  if (!load_openssl().empty()) return CURLE_SSL_CACERT_BADFILE;
  const OpenSsl& o = openssl();
  const auto& options = *static_cast<const ClientOptions*>(user);
  auto* ssl_context = static_cast<SSL_CTX*>(context);
  X509_STORE* store = nullptr;
  if (options.roots) {
    store = options.roots->new_store();
  } else {
    store = o.x509_store_new();
    if (store != nullptr && o.x509_store_set_default_paths(store) != 1) {
      o.x509_store_free(store);
      store = nullptr;
    }
  }
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  o.ssl_ctx_set_cert_store(ssl_context, store);
  // SSL_CTX_set_min_proto_version
  o.ssl_ctx_ctrl(ssl_context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  return CURLE_OK;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED: return HttpError::Kind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpError::Kind::InvalidRequest;
    default: return HttpError::Kind::Transfer;
  }
}

// libcurl's words for a failure, with the address taken out wherever it appears.
std::string describe(CURLcode code, const char* detail, const std::string& url) {
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl().easy_strerror(code);
  for (auto at = text.find(url); !url.empty() && at != std::string::npos; at = text.find(url))
    text.erase(at, url.size());
  return text;
}

// Refuses what a request may never carry: another scheme, a user part, header injection.
Expected<void, HttpError> check_request(const Request& request, const ClientOptions& options) {
  auto invalid = [](std::string text) {
    return fail(error(HttpError::Kind::InvalidRequest, std::move(text)));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl().url(), curl().url_cleanup);
  if (!url || curl().url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return invalid("the address is not a valid URL");
  char* scheme = nullptr;
  curl().url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  curl().free(scheme);
  if (scheme_text != "https" && (options.https_only || scheme_text != "http"))
    return invalid(options.https_only ? "only https addresses are allowed"
                                      : "only http and https addresses are allowed");
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* value = nullptr;
    const bool present = curl().url_get(url.get(), part, &value, 0) == CURLUE_OK;
    curl().free(value);
    if (present) return invalid("credentials must not be part of the address");
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos ||
        has_line_break(value))
      return invalid("a request header is not valid");
  }
  if (request.basic_auth &&
      (has_line_break(request.basic_auth->user) || has_line_break(request.basic_auth->password)))
    return invalid("the credentials are not valid");
  if (request.method == Request::Method::Get && !request.body.empty())
    return invalid("a GET request has no body");
  return {};
}

struct EasyFree {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

Expected<Response, HttpError> HttpClient::send(const Request& request) const {
  const ClientOptions& options = *options_;
  if (const std::string& failure = load_curl(); !failure.empty())
    return fail(error(HttpError::Kind::Transfer, failure));
  TAVOLK_CHECK(check_request(request, options));
  if (request.cancellation != nullptr && request.cancellation->cancelled())
    return fail(error(HttpError::Kind::Cancelled, "the request was cancelled"));

  std::unique_ptr<CURL, EasyFree> easy_owner(curl().easy_init());
  std::unique_ptr<CURLM, MultiFree> multi_owner(curl().multi_init());
  if (!easy_owner || !multi_owner)
    return fail(error(HttpError::Kind::Transfer, "could not start an HTTP request"));
  CURL* easy = easy_owner.get();
  CURLM* multi = multi_owner.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.options = &options;
  transfer.easy = easy;
  char detail[CURL_ERROR_SIZE] = {};

  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     options.https_only ? "https" : "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 0L);
  // An empty proxy beats every proxy variable of the environment; "*" bypasses any left.
  curl().easy_setopt(easy, CURLOPT_PROXY, "");
  curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl().easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl().easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl loads no roots of its own; on_ssl_context installs ours.
  curl().easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl().easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &options);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  std::unique_ptr<curl_slist, ListFree> resolve;
  if (options.resolve) {
    const Resolve& r = *options.resolve;
    const bool v6 = r.address.find(':') != std::string::npos;
    std::string entry =
        r.host + ":" + std::to_string(r.port) + ":" + (v6 ? "[" : "") + r.address + (v6 ? "]" : "");
    resolve.reset(curl().slist_append(nullptr, entry.c_str()));
    curl().easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  }

  if (request.basic_auth) {
    curl().easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl().easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->user.c_str());
    curl().easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (::strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
    // "Name;" sends a field with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl().slist_append(list, line.c_str());
  }
  if (request.method == Request::Method::Post) {
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    // libcurl would label every body a form; only the caller knows what it sends.
    if (!has_content_type) list = curl().slist_append(list, "Content-Type:");
    // Nor wait for "100 Continue" before sending a larger body.
    list = curl().slist_append(list, "Expect:");
  } else {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  std::unique_ptr<curl_slist, ListFree> headers(list);
  if (list != nullptr) curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  // While the transfer runs, the cancellation knows which multi handle to wake.
  struct Watch {
    Cancellation::State* state;
    Watch(Cancellation::State* s, CURLM* multi) : state(s) {
      if (state == nullptr) return;
      std::lock_guard lock(state->mutex);
      state->waiting = multi;
    }
    ~Watch() {
      if (state == nullptr) return;
      std::lock_guard lock(state->mutex);
      state->waiting = nullptr;
    }
    bool cancelled() const { return state != nullptr && state->cancelled.load(); }
  };
  Watch watch(request.cancellation != nullptr ? request.cancellation->state_.get() : nullptr,
              multi);

  curl().multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  CURLMcode multi_failure = CURLM_OK;
  bool finished = false;
  while (!finished && !watch.cancelled()) {
    int running = 0;
    multi_failure = curl().multi_perform(multi, &running);
    if (multi_failure != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* message = curl().multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    multi_failure = curl().multi_poll(multi, nullptr, 0, kLongestWaitMs, nullptr);
    if (multi_failure != CURLM_OK) break;
  }
  curl().multi_remove_handle(multi, easy);

  if (!finished && watch.cancelled())
    return fail(error(HttpError::Kind::Cancelled, "the request was cancelled"));
  if (multi_failure != CURLM_OK)
    return fail(error(HttpError::Kind::Transfer, curl().multi_strerror(multi_failure)));
  if (transfer.over_request) {
    HttpError over = error(HttpError::Kind::TooLarge,
                           "the answer does not fit: " + RequestBudget::current().refusal());
    over.over_budget = true;
    return fail(std::move(over));
  }
  if (transfer.callback_failed)
    return fail(error(HttpError::Kind::Transfer, "the answer could not be taken in"));
  if (transfer.too_large)
    return fail(error(HttpError::Kind::TooLarge, "the answer exceeds its size limit"));
  if (transfer.head_too_large || (finished && result == CURLE_OUT_OF_MEMORY && !transfer.started)) {
    // libcurl refuses a single header line over 100 KiB as "Out of memory".
    HttpError too_large =
        error(HttpError::Kind::TooLarge, "the answer's header exceeds its size limit");
    too_large.head = true;
    return fail(std::move(too_large));
  }
  if (!transfer.skipped) {
    if (!finished)
      return fail(error(HttpError::Kind::Transfer, "the transfer ended without an answer"));
    if (result != CURLE_OK)
      return fail(error(kind_of(result), describe(result, detail, request.url)));
    head_complete(transfer);  // an answer without a body never reached on_body
  }
  char* effective = nullptr;
  curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) transfer.response.effective_url = effective;
  return std::move(transfer.response);
}

}  // namespace tavolk::http
