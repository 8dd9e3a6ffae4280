#include "tavolk/core/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

namespace tavolk::http {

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
  if (state_->waiting != nullptr) curl_multi_wakeup(state_->waiting);
}

bool Cancellation::cancelled() const {
  return state_->cancelled.load();
}

namespace {

// The answer's head (every header line together) is bounded too; libcurl bounds each line.
constexpr std::size_t kHeadLimit = 256u << 10;
// How long one wait may last when libcurl has nothing sooner; a cancel wakes it at once.
constexpr int kLongestWaitMs = 1000;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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
  bool head_too_large = false;
  bool skipped = false;  // an error status whose body the caller did not want
};

// Runs once the final answer's head is in: the declared length, the caller's start hook,
// and the early ends (error status skipped, declared length over the cap).
bool head_complete(Transfer& t) {
  if (t.started) return true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer (100 Continue); the real one follows
  t.started = true;
  t.response.status = status;
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.response.declared_length = static_cast<std::uint64_t>(length);
  if (t.request->skip_error_bodies && (status < 200 || status > 299)) {
    t.skipped = true;
    return false;
  }
  if (t.response.declared_length && *t.response.declared_length > t.request->max_body_bytes) {
    t.too_large = true;
    return false;
  }
  if (t.request->on_start) t.request->on_start(t.response.declared_length);
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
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

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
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
// system store as OpenSSL finds it (the same roots tls::ClientContext trusts).
CURLcode on_ssl_context(CURL*, void* context, void* user) {
  const auto& options = *static_cast<const ClientOptions*>(user);
  auto* ssl_context = static_cast<SSL_CTX*>(context);
  X509_STORE* store = nullptr;
  if (options.roots) {
    store = options.roots->new_store();
  } else {
    store = X509_STORE_new();
    if (store != nullptr && X509_STORE_set_default_paths(store) != 1) {
      X509_STORE_free(store);
      store = nullptr;
    }
  }
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(ssl_context, store);
  SSL_CTX_set_min_proto_version(ssl_context, TLS1_2_VERSION);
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
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  for (auto at = text.find(url); !url.empty() && at != std::string::npos; at = text.find(url))
    text.erase(at, url.size());
  return text;
}

// Refuses what a request may never carry: another scheme, a user part, header injection.
Expected<void, HttpError> check_request(const Request& request, const ClientOptions& options) {
  auto invalid = [](std::string text) {
    return fail(error(HttpError::Kind::InvalidRequest, std::move(text)));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return invalid("the address is not a valid URL");
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  if (scheme_text != "https" && (options.https_only || scheme_text != "http"))
    return invalid(options.https_only ? "only https addresses are allowed"
                                      : "only http and https addresses are allowed");
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* value = nullptr;
    const bool present = curl_url_get(url.get(), part, &value, 0) == CURLUE_OK;
    curl_free(value);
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
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))) {
  global_init_once();
}

Expected<Response, HttpError> HttpClient::send(const Request& request) const {
  const ClientOptions& options = *options_;
  TAVOLK_CHECK(check_request(request, options));
  if (request.cancellation != nullptr && request.cancellation->cancelled())
    return fail(error(HttpError::Kind::Cancelled, "the request was cancelled"));

  std::unique_ptr<CURL, EasyFree> easy_owner(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi_owner(curl_multi_init());
  if (!easy_owner || !multi_owner)
    return fail(error(HttpError::Kind::Transfer, "could not start an HTTP request"));
  CURL* easy = easy_owner.get();
  CURLM* multi = multi_owner.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.options = &options;
  transfer.easy = easy;
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 0L);
  // An empty proxy beats every proxy variable of the environment; "*" bypasses any left.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl loads no roots of its own; on_ssl_context installs ours.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &options);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  std::unique_ptr<curl_slist, ListFree> resolve;
  if (options.resolve) {
    const Resolve& r = *options.resolve;
    const bool v6 = r.address.find(':') != std::string::npos;
    std::string entry =
        r.host + ":" + std::to_string(r.port) + ":" + (v6 ? "[" : "") + r.address + (v6 ? "]" : "");
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  }

  if (request.basic_auth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "Content-Type")) has_content_type = true;
    // "Name;" sends a field with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (request.method == Request::Method::Post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // libcurl would label every body a form; only the caller knows what it sends.
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    // Nor wait for "100 Continue" before sending a larger body.
    list = curl_slist_append(list, "Expect:");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  std::unique_ptr<curl_slist, ListFree> headers(list);
  if (list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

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

  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  CURLMcode multi_failure = CURLM_OK;
  bool finished = false;
  while (!finished && !watch.cancelled()) {
    int running = 0;
    multi_failure = curl_multi_perform(multi, &running);
    if (multi_failure != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    multi_failure = curl_multi_poll(multi, nullptr, 0, kLongestWaitMs, nullptr);
    if (multi_failure != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, easy);

  if (!finished && watch.cancelled())
    return fail(error(HttpError::Kind::Cancelled, "the request was cancelled"));
  if (multi_failure != CURLM_OK)
    return fail(error(HttpError::Kind::Transfer, curl_multi_strerror(multi_failure)));
  if (transfer.too_large)
    return fail(error(HttpError::Kind::TooLarge, "the answer exceeds its size limit"));
  if (transfer.head_too_large)
    return fail(error(HttpError::Kind::TooLarge, "the answer's header exceeds its size limit"));
  if (!transfer.skipped) {
    if (!finished)
      return fail(error(HttpError::Kind::Transfer, "the transfer ended without an answer"));
    if (result != CURLE_OK)
      return fail(error(kind_of(result), describe(result, detail, request.url)));
    head_complete(transfer);  // an answer without a body never reached on_body
  }
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) transfer.response.effective_url = effective;
  return std::move(transfer.response);
}

}  // namespace tavolk::http
