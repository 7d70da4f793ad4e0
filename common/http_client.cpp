/*
 * Runs one blocking HTTP request per http_send call, using a private curl multi handle to drive a
 * single easy handle. http_send builds a Transfer record and the request header list, and
 * configure points curl's header, body and progress callbacks at that record. run_transfer then
 * loops, waiting at most 100 ms per turn, and checks for stored callback exceptions, stall limits,
 * progress cadence and read coalescing. The callbacks never throw through curl: they store the
 * exception and return an abort code. Afterwards http_send rethrows a stored exception, returns
 * the response, or maps the outcome to an HttpError kind.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/strings.hpp"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;
// One interval serves two purposes: it is the longest poll wait, and it is the spacing of the
// loop's own progress reports.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
// A read this small means the peer writes in small pieces, one at a time (see coalesce_reads).
constexpr std::size_t COALESCE_BELOW = 4096;
// curl's default of 16 KB makes a fast stream one read and one poll per 16 KB.
constexpr long RECEIVE_BUFFER_BYTES = 256 * 1024;

}  // namespace

void http_prepare() {
  static std::once_flag flag;
  // call_once runs the global init exactly once, even when several threads start their first
  // transfer at the same time.
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// These deleters let unique_ptr free the curl objects on every exit path, including throws.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the curl callbacks share with the transfer loop. Callbacks never throw: a caller's
// exception is stored here and rethrown once curl has returned.
struct Transfer {
  const HttpCallbacks* callbacks = nullptr;
  CURL* easy = nullptr;
  // This is a copy of the request's setting, so is_final_block can tell whether curl will follow a
  // 3xx answer.
  bool follow_redirects = true;
  HttpResponse response;
  bool headers_delivered = false;
  // Once the body has started, current_stall_limit switches from first_byte_timeout to
  // stall_timeout.
  bool body_started = false;
  // These two flags record why the transfer stopped. A cancel through on_data surfaces from curl
  // as a write error, and a stall is cut off by the loop, so the curl code alone cannot say which
  // case applied.
  bool cancelled = false;
  bool stalled = false;
  std::exception_ptr error;
  // Both clocks start when the record is built, so the first progress interval and the first stall
  // period count from the start of the request.
  Clock::time_point last_progress = Clock::now();
  Clock::time_point last_data = Clock::now();
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  // run_transfer compares this counter before and after each perform to measure what one read
  // brought.
  std::size_t body_bytes = 0;  // body bytes delivered so far

  // Header lines of the final response only: a redirect or a "100 Continue" starts a new block.
  void add_header_line(std::string_view line) {
    // A status line starts a new block, so headers from a redirect or an interim answer are
    // dropped here; rfind with position 0 is a prefix test.
    if (line.rfind("HTTP/", 0) == 0) {
      response.headers.clear();
      return;
    }
    if (line.empty()) {
      if (is_final_block()) deliver_headers();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Names and values are trimmed, and duplicate names are kept in arrival order.
    response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }

  // The end of a header block that curl will not follow with another one (interim answers and
  // redirects being followed come before the final block).
  bool is_final_block() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // For example, 100 Continue gives false. 301 with a Location header while following gives
    // false. 301 when not following, and 404, both give true.
    if (status < 200) return false;
    if (follow_redirects && status >= 300 && status < 400 && response.header("Location")) return false;
    return true;
  }

  void deliver_headers() {
    if (headers_delivered) return;
    headers_delivered = true;
    // The status is read from curl, not from the status line, so it matches the block being
    // delivered.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (callbacks->on_headers) callbacks->on_headers(response.status, response.headers);
  }

  // Returns false when the caller asked to stop.
  bool report_progress() {
    // The time is reset even when there is no callback, so the loop does not report again for
    // another 100 ms.
    last_progress = Clock::now();
    if (!callbacks->on_progress) return true;
    if (callbacks->on_progress(received, total)) return true;
    // Setting this flag makes http_send throw a Cancelled error instead of mapping the curl code.
    cancelled = true;
    return false;
  }
};

// curl passes one header line per call, with its CRLF. Returning fewer bytes than given, here 0 on
// an exception, makes curl abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    // Header bytes count as data for the stall check, but they do not set body_started.
    transfer->last_data = Clock::now();
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    transfer->add_header_line(line);
    return bytes;
  } catch (...) {
    transfer->error = std::current_exception();
    return 0;
  }
}

// With on_data set, chunks are passed through and never stored; without it, they collect in
// response.body.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    transfer->last_data = Clock::now();
    transfer->body_started = true;
    transfer->body_bytes += bytes;
    // This guarantees on_headers runs before the first chunk, even if no blank line delivered the
    // headers.
    transfer->deliver_headers();
    if (transfer->callbacks->on_data) {
      if (!transfer->callbacks->on_data(std::string_view(data, bytes))) {
        transfer->cancelled = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      transfer->response.body.append(data, bytes);
    }
    return bytes;
  } catch (...) {
    transfer->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// curl calls this often while it works. A nonzero return aborts the transfer with
// CURLE_ABORTED_BY_CALLBACK. The upload counts are ignored.
int on_xferinfo(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    transfer->received = static_cast<std::uint64_t>(dlnow);
    transfer->total = static_cast<std::uint64_t>(dltotal);
    return transfer->report_progress() ? 0 : 1;
  } catch (...) {
    transfer->error = std::current_exception();
    return 1;
  }
}

// Codes not listed here, including the write error left by an on_data cancel, map to Transport;
// http_send checks the cancel flag first.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Cancelled;
    default:
      return HttpErrorKind::Transport;
  }
}

// With no headers the list stays null, and curl then sends only its own headers.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way of sending a header whose value is empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      // The list built so far is freed before throwing, because no unique_ptr owns it yet.
      curl_slist_free_all(list);
      throw HttpError(HttpErrorKind::Transport, "out of memory building request headers");
    }
    list = grown;
  }
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

// curl keeps pointers to the header list, the error buffer, the body and the transfer record.
// http_send keeps all of them alive until run_transfer returns.
void configure(CURL* easy, const HttpRequest& request, curl_slist* headers, Transfer& transfer, char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // This stops curl from using signals, which threads running transfers side by side require.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.web_only) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Zero leaves the option unset, so there is no total limit.
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    // curl's own check cannot tell the first byte from the rest: it only backs up the loop's.
    const auto slowest = std::max(request.stall_timeout, request.first_byte_timeout);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(slowest.count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const std::string_view body = request.body_view ? *request.body_view : std::string_view(request.body);
  // POST, PUT and PATCH always send a body, even an empty one of size 0. Other methods send one
  // only when it is non-empty.
  if (!body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // curl reads the caller's buffer in place (POSTFIELDS, not COPYPOSTFIELDS).
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  // Progress output must be enabled for curl to call the xferinfo callback.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_xferinfo);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
}

std::chrono::seconds current_stall_limit(const HttpRequest& request, const Transfer& transfer) {
  // For example, with first byte 120 s and stall 30 s, the limit is 120 s before the first body
  // byte and 30 s after it. With first byte 0, it is 30 s throughout.
  if (!transfer.body_started && request.first_byte_timeout.count() > 0) {
    return request.first_byte_timeout;
  }
  return request.stall_timeout;
}

// Drives one transfer with a wait of at most 100 ms, so the progress callback (and with it the
// caller's cancel test) runs on time even while the peer sends nothing.
CURLcode run_transfer(CURL* easy, Transfer& transfer, const HttpRequest& request) {
  // The multi handle is used only so the loop can wait on the socket with a bounded timeout.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw HttpError(HttpErrorKind::Transport, "curl_multi_init failed");
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    throw HttpError(HttpErrorKind::Transport, "curl_multi_add_handle failed");
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    const std::size_t body_before = transfer.body_bytes;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      // A multi-interface failure is reported as FAILED_INIT, which classify maps to Transport.
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // Every queued message is drained; the DONE message carries the final result of the easy
    // handle.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    // A stored exception stops the loop even if curl has not yet acted on the abort code.
    if (transfer.error) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // curl's own low-speed check averages over several seconds; a silent peer is caught here on time.
    const auto stall_timeout = current_stall_limit(request, transfer);
    // For example, with a 30 s limit, a peer silent since the last header or body byte is cut off
    // 30 s after it.
    if (stall_timeout.count() > 0 && Clock::now() - transfer.last_data >= stall_timeout) {
      result = CURLE_OPERATION_TIMEDOUT;
      transfer.stalled = true;
      break;
    }
    // This fires only when curl's own xferinfo calls have not reset last_progress within 100 ms,
    // so the caller still hears from the client while the peer is silent.
    if (Clock::now() - transfer.last_progress >= PROGRESS_INTERVAL) {
      bool go_on = false;
      try {
        go_on = transfer.report_progress();
      } catch (...) {
        // An exception leaves go_on false, so the loop stops, and http_send rethrows the
        // exception.
        transfer.error = std::current_exception();
      }
      if (!go_on) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
    const std::size_t arrived = transfer.body_bytes - body_before;
    // For example, with coalesce_reads at 2 ms, a read of 500 body bytes sleeps 2 ms before
    // polling. A read of 0 bytes, or of 4096 or more, does not sleep.
    if (request.coalesce_reads.count() > 0 && arrived > 0 && arrived < COALESCE_BELOW) {
      std::this_thread::sleep_for(request.coalesce_reads);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(PROGRESS_INTERVAL.count()), nullptr);
  }
  // The handle is removed before the multi handle is freed at scope end; the easy handle itself is
  // freed later by http_send.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> found;
  const std::string wanted = to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    // The loop does not stop at the first match, so the last matching header wins.
    if (to_lower_ascii(key) == wanted) found = value;
  }
  return found;
}

HttpResponse http_send(const HttpRequest& request, const HttpCallbacks& callbacks) {
  http_prepare();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(HttpErrorKind::Transport, "curl_easy_init failed");
  Transfer transfer;
  transfer.callbacks = &callbacks;
  transfer.easy = easy.get();
  transfer.follow_redirects = request.follow_redirects;
  // The buffer is zeroed so the empty check at the end works when curl wrote nothing into it.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  auto headers = header_list(request.headers);
  configure(easy.get(), request, headers.get(), transfer, error_buffer);

  const CURLcode code = run_transfer(easy.get(), transfer, request);
  // An exception from a caller's callback takes precedence over whatever code curl returned.
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (code == CURLE_OK) {
    // A body-less answer: the caller still hears of its headers.
    transfer.deliver_headers();
    return std::move(transfer.response);
  }
  // The checks run in order: cancel, then stall, then the curl code.
  if (transfer.cancelled) throw HttpError(HttpErrorKind::Cancelled, "transfer cancelled by the caller");
  if (transfer.stalled) {
    throw HttpError(HttpErrorKind::Timeout,
                    "no data received for " + std::to_string(current_stall_limit(request, transfer).count()) + " s");
  }
  // curl's error buffer holds a more specific message than the generic text for the code.
  std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  throw HttpError(classify(code), message);
}

}  // namespace common
