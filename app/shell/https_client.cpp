/*
 * Sends one blocking HTTPS request per call through a fresh libcurl handle and returns the status
 * and body, or a failure text. While curl_easy_perform runs, its callbacks work on a Transfer on
 * send's stack: they announce the start, enforce the size limit, collect or report chunks and poll
 * for cancellation. Flags left there let send tell its own aborts from network errors.
 */
#include "shell/https_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavolk::app {
namespace {

// The call_once makes clients constructed at the same time on several threads wait for a single
// global initialisation.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrows the request and the handle, both of which outlive it within send. No lock is needed, as
// curl runs the callbacks on the thread that called perform.
struct Transfer {
  const HttpsRequest* request = nullptr;
  std::string body;
  std::uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  CURL* curl = nullptr;
};

// Runs on_start at most once. curl reports -1 for an unknown length, which becomes an empty
// optional.
void announce_start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  if (!t.request->on_start) return;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.request->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                  : std::nullopt);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  announce_start(t);
  // The limit is tested before anything is stored or reported. With a limit of 10 and 8 bytes
  // received, a chunk of 2 is accepted, while one of 3 would make 11 and stops the transfer. It
  // counts even when the body is not kept.
  if (t.received + bytes > t.request->max_response_bytes) {
    t.too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t.received += bytes;
  if (t.request->keep_body) t.body.append(data, bytes);
  if (t.request->on_chunk) t.request->on_chunk(bytes);
  return bytes;
}

// A nonzero result aborts the transfer. curl also calls this while no data arrives, so a stalled
// request can still be cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return (t.request->cancel != nullptr && t.request->cancel->load()) ? 1 : 0;
}

}  // namespace

HttpsClient::HttpsClient(std::string ca_file) : ca_file_(std::move(ca_file)) {
  global_init_once();
}

Expected<HttpsResponse, std::string> HttpsClient::send(const HttpsRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(std::string("Could not start an HTTPS request"));
  CURL* c = curl.get();
  Transfer transfer;
  transfer.request = &request;
  transfer.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed: a 3xx answer is returned as it is, with its status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
    // Clears the default certificate directory, so that the given file replaces the system's trust
    // store instead of adding to it.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT,
                   request.user_agent.empty() ? nullptr : request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // curl calls the progress function only when this is 0; without it, cancelling would have no
  // effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  // curl does not copy the header list or the POST body, so both must live until perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    std::string type = "Content-Type: " + request.content_type;
    curl_slist* list = curl_slist_append(nullptr, type.c_str());
    // curl would otherwise send "Expect: 100-continue" and wait for the server on larger
    // bodies; the report is small and sent in one go.
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(c);
  // An answer with an empty body never reaches on_write, so the start is announced here; otherwise
  // this does nothing.
  if (code == CURLE_OK) announce_start(transfer);
  // Must come before the general check, where this abort would appear as curl's generic write
  // error.
  if (transfer.too_large) return fail(std::string("The answer exceeds its size limit"));
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(std::string("The request was cancelled"));
  if (code == CURLE_OPERATION_TIMEDOUT) return fail(std::string("The request timed out"));
  if (code != CURLE_OK) return fail(std::string(curl_easy_strerror(code)));
  HttpsResponse response;
  // An HTTP error status such as 404 still counts as a successful send; callers must check
  // `status` themselves.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace tavolk::app
