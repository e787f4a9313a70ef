#include "ScriptedServer.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace QuorlenTest {

struct ScriptedServer::Connection {
  RecordedRequest request;
};

namespace {

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<RecordedRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result collectArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  std::string& query = static_cast<RecordedRequest*>(cls)->query;
  if (!query.empty()) query += "&";
  query += key ? key : "";
  if (value) query += std::string("=") + value;
  return MHD_YES;
}

// The body of a reply sent by the server's callback: the whole length is
// announced; the connection is closed after `breakAfter` bytes, and with
// `piece` set the body goes out in pieces of that size, `pauseMs` apart.
struct CallbackBody {
  std::string body;
  size_t breakAfter;
  size_t piece;
  int pauseMs;
  ScriptedServer* server;
};

ssize_t readCallbackBody(void* cls, uint64_t pos, char* buf, size_t max) {
  const auto* source = static_cast<const CallbackBody*>(cls);
  if (pos >= source->breakAfter) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (pos > 0 && source->pauseMs > 0) source->server->pause(source->pauseMs);
  size_t n = std::min<size_t>(max, source->breakAfter - pos);
  if (source->piece > 0) n = std::min(n, source->piece);
  std::memcpy(buf, source->body.data() + pos, n);
  return static_cast<ssize_t>(n);
}

void freeCallbackBody(void* cls) { delete static_cast<CallbackBody*>(cls); }

// A body of the head, the fill repeated, and the tail, sent as it is made.
struct StreamedBody {
  std::string head;
  std::string fill;
  uint64_t fillBytes;
  std::string tail;
  size_t piece;
  int pauseMs;
  ScriptedServer* server;
};

ssize_t readStreamedBody(void* cls, uint64_t pos, char* buf, size_t max) {
  const auto* source = static_cast<const StreamedBody*>(cls);
  if (pos > 0 && source->pauseMs > 0) source->server->pause(source->pauseMs);
  if (source->piece > 0) max = std::min(max, source->piece);
  size_t n = 0;
  while (n < max) {
    const uint64_t at = pos + n;
    const uint64_t head = source->head.size();
    const uint64_t fillEnd = source->fillBytes == Reply::kEndless ? Reply::kEndless
                                                                   : head + source->fillBytes;
    size_t count;
    if (at < head) {
      count = std::min<uint64_t>(max - n, head - at);
      std::memcpy(buf + n, source->head.data() + at, count);
    } else if (at < fillEnd && !source->fill.empty()) {
      const size_t offset = static_cast<size_t>((at - head) % source->fill.size());
      count = std::min<uint64_t>({max - n, source->fill.size() - offset, fillEnd - at});
      std::memcpy(buf + n, source->fill.data() + offset, count);
    } else if (at >= fillEnd && at - fillEnd < source->tail.size()) {
      count = std::min<uint64_t>(max - n, source->tail.size() - (at - fillEnd));
      std::memcpy(buf + n, source->tail.data() + (at - fillEnd), count);
    } else {
      break;
    }
    n += count;
  }
  if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(n);
}

void freeStreamedBody(void* cls) { delete static_cast<StreamedBody*>(cls); }

MHD_Result accessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char*, const char* uploadData, size_t* uploadSize, void** state) {
  auto* server = static_cast<ScriptedServer*>(cls);
  auto* current = static_cast<ScriptedServer::Connection*>(*state);
  if (current == nullptr) {
    current = new ScriptedServer::Connection;
    current->request.method = method;
    current->request.path = url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &current->request);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectArgument,
                              &current->request);
    *state = current;
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    current->request.body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  current->request.received = std::chrono::steady_clock::now();
  server->record(current->request);
  const Reply reply = server->replyFor(current->request);
  if (reply.delayMs > 0) server->pause(reply.delayMs);
  if (reply.drop) return MHD_NO;

  MHD_Response* response;
  const bool breaks =
      reply.breakAfter >= 0 && static_cast<size_t>(reply.breakAfter) < reply.body.size();
  if (reply.fillBytes > 0) {
    auto* source = new StreamedBody{reply.body,       reply.fill,    reply.fillBytes, reply.tail,
                                    reply.pieceBytes, reply.pieceMs, server};
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32768, readStreamedBody,
                                                 source, freeStreamedBody);
  } else if (breaks || reply.pieceBytes > 0) {
    auto* source = new CallbackBody{
        reply.body, breaks ? static_cast<size_t>(reply.breakAfter) : reply.body.size(),
        reply.pieceBytes, reply.pieceMs, server};
    response = MHD_create_response_from_callback(reply.body.size(), 32768, readCallbackBody, source,
                                                 freeCallbackBody);
  } else {
    response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& header : reply.headers)
    MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  const MHD_Result result = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return result;
}

void requestCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<ScriptedServer::Connection*>(*state);
  *state = nullptr;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

Json::Value RecordedRequest::json() const {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) return Json::Value();
  return value;
}

ScriptedServer::ScriptedServer() { start(nullptr); }

ScriptedServer::ScriptedServer(const Tls& tls) { start(&tls); }

void ScriptedServer::start(const Tls* tls) {
  default_.status = 404;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = 0;  // the system picks a free port
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION;
  if (tls) {
    flags |= MHD_USE_TLS;
    tls_ = true;
    certificate_ = tls->certificatePem;
    key_ = tls->keyPem;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, accessHandler, this,
                               MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_NOTIFY_COMPLETED,
                               requestCompleted, nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                               MHD_OPTION_HTTPS_MEM_CERT, certificate_.c_str(),
                               MHD_OPTION_HTTPS_MEM_KEY, key_.c_str(), MHD_OPTION_END);
  } else {
    daemon_ =
        MHD_start_daemon(flags, 0, nullptr, nullptr, accessHandler, this, MHD_OPTION_SOCK_ADDR,
                         &address, MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, nullptr,
                         MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  }
  if (daemon_ == nullptr) throw std::runtime_error("scripted server: cannot start");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : 0;
  if (port_ == 0) throw std::runtime_error("scripted server: no port");
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  MHD_stop_daemon(daemon_);
}

std::string ScriptedServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::reply(const std::string& path, Reply r) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[path].push_back(std::move(r));
}

void ScriptedServer::reply(const std::string& path, int status, const std::string& body) {
  reply(path, Reply::json(status, body));
}

void ScriptedServer::always(const std::string& path, Reply r) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[path] = std::move(r);
}

void ScriptedServer::always(const std::string& path, int status, const std::string& body) {
  always(path, Reply::json(status, body));
}

void ScriptedServer::handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void ScriptedServer::setDefault(Reply r) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(r);
}

void ScriptedServer::handleAll(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultHandler_ = std::move(handler);
}

Reply ScriptedServer::replyFor(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = queued_.find(request.path);
    if (queued != queued_.end() && !queued->second.empty()) {
      Reply r = std::move(queued->second.front());
      queued->second.pop_front();
      return r;
    }
    auto found = handlers_.find(request.path);
    auto standing = standing_.find(request.path);
    if (found != handlers_.end())
      handler = found->second;
    else if (standing != standing_.end())
      return standing->second;
    else if (defaultHandler_)
      handler = defaultHandler_;
    else
      return default_;
  }
  return handler(request);  // without the lock, so that a handler may script the server
}

void ScriptedServer::record(const RecordedRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  recorded_.notify_all();
}

void ScriptedServer::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> ScriptedServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t ScriptedServer::count(const std::string& path) const { return requests(path).size(); }

std::vector<std::string> ScriptedServer::paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests_) out.push_back(r.path);
  return out;
}

bool ScriptedServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void ScriptedServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

}  // namespace QuorlenTest
