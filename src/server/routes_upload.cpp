#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/async.hpp"
#include "lib/hash.hpp"
#include "lib/token.hpp"
#include "server/api_records.hpp"
#include "server/auth.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"
#include "server/mime_types.hpp"
#include "server/multipart.hpp"
#include "service/decode.hpp"
#include "service/new_managed_file.hpp"

namespace tavren {
namespace {

constexpr const char* kMultipartError = "Error parsing `multipart/form-data` request";

// Finds the first part named "file", collects what each body piece gives of its
// content for the caller to write, and stops the reading behind it. Content beyond
// UPLOAD_FILE_MAX is only counted.
class FirstFilePart final : public MultipartSink {
 public:
  bool begin_part(const MultipartPart& part) override {
    if (part.name != "file") return false;
    found_ = true;
    file_name_ = part.file_name.value_or(std::string(DEFAULT_UPLOAD_FILE_NAME));
    return true;
  }
  void part_data(std::string_view bytes) override {
    size_ += bytes.size();
    if (size_ <= UPLOAD_FILE_MAX) pending_.append(bytes);
  }
  bool end_part() override { return !found_; }

  bool found() const { return found_; }
  bool oversized() const { return size_ > UPLOAD_FILE_MAX; }
  std::uint64_t size() const { return size_; }
  std::string& file_name() { return file_name_; }
  // What the latest pieces gave, taken by the caller.
  std::string& pending() { return pending_; }

 private:
  bool found_ = false;
  std::string file_name_;
  std::uint64_t size_ = 0;
  std::string pending_;
};

bool upload_size_ok(std::uint64_t size) { return size >= 1 && size <= UPLOAD_FILE_MAX; }

ApiError upload_size_error() {
  std::string text("文件必须小于 ");
  text.append(std::to_string(UPLOAD_FILE_MAX / (1024 * 1024))).append(" MiB");
  return ApiError(400, std::move(text));
}

// Runs on the blocking pool: the replacement proper.
Result<Document> replace_document_job(const KnowledgeService& service, std::int64_t id,
                                      std::string_view file_name, Result<NewManagedFile> file) {
  return service.replace_document_file(id, file_name, std::move(file));
}

// The job owns the index lock, the bytes and its own service reference: the lock is
// held until the replacement has ended, even when the requester has gone meanwhile.
struct ReplaceJob {
  std::shared_ptr<KnowledgeService> service;
  std::optional<AsyncMutex::Guard> held;
  std::int64_t id = 0;
  UploadedFile file;

  Result<Document> operator()() {
    Result<Document> replaced =
        replace_document_job(*service, id, file.file_name, std::move(file.staged));
    held.reset();
    service.reset();
    return replaced;
  }
};

// The answers are built outside the coroutines: GCC 12 misreads the frame's deallocation
// (-Wmismatched-new-delete) when they are built in place.
HttpResponse duplicate_answer(Document existing) {
  existing.already_exists = true;
  return json_response(200, existing);
}

HttpResponse replace_failure_answer(std::exception_ptr failure) {
  std::string text = "文档更新任务异常结束：";
  text.append(task_join_error_response(failure).message);
  return ApiError(400, std::move(text));
}

// A download open for streaming: the file, its length and its first piece, read
// before the answer so that an unreadable file is still answered 500.
struct OpenedDownload {
  UniqueFd file;
  std::uint64_t size = 0;
  std::string first;
};

constexpr std::size_t kDownloadPiece = 64 * 1024;

Result<OpenedDownload> open_download(const std::filesystem::path& path) {
  OpenedDownload opened;
  opened.file = UniqueFd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened.file.valid()) return fail(errno_text());
  struct stat info {};
  if (::fstat(opened.file.get(), &info) != 0) return fail(errno_text());
  opened.size = static_cast<std::uint64_t>(info.st_size);
  opened.first.resize(static_cast<std::size_t>(std::min<std::uint64_t>(opened.size, kDownloadPiece)));
  std::size_t got = 0;
  while (got < opened.first.size()) {
    const ssize_t n = ::read(opened.file.get(), opened.first.data() + got, opened.first.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  opened.first.resize(got);
  return opened;
}

// The file's bytes as the transport takes them, a piece at a time; the permit counts
// the download until the transport lets go of the stream.
HttpBodyStream download_stream(Runtime& runtime, OpenedDownload opened,
                               AsyncSemaphore::Permit permit) {
  struct State {
    std::string first;
    HttpBodyStream rest;
    AsyncSemaphore::Permit permit;
  };
  auto state = std::make_shared<State>(State{std::move(opened.first),
                                             file_body_stream(runtime, std::move(opened.file)),
                                             std::move(permit)});
  return [state]() -> boost::asio::awaitable<Result<std::string>> {
    if (!state->first.empty()) co_return std::exchange(state->first, std::string());
    co_return co_await state->rest();
  };
}

HttpResponse download_answer(const std::string& name, std::uint64_t size, HttpBodyStream body) {
  HttpResponse response;
  response.status = 200;
  response.headers.set("content-type", download_content_type(name));
  response.headers.set("content-disposition", "attachment");
  response.headers.set(FILENAME_B64_HEADER, base64url_encode(name));
  response.headers.set("content-length", std::to_string(size));
  response.stream = std::move(body);
  return response;
}

// For a client that went away while its download waited: nobody reads it.
HttpResponse gone_answer() {
  HttpResponse response;
  response.status = 503;
  return response;
}

// A download's turn among those the server streams at once; none when the client has
// gone while it waited.
boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> download_turn(RouteContext& ctx) {
  for (;;) {
    auto waiting = ctx.downloads->acquire_for(std::chrono::milliseconds(200));
    std::optional<AsyncSemaphore::Permit> permit = co_await std::move(waiting);
    if (permit || ctx.request.abandoned()) co_return permit;
  }
}

// Removes the file an upload wrote; blocking.
void drop_written(UploadedFile& file) { file.staged = fail(""); }

// The rest of an upload, on the blocking pool: check, name the written file, register
// it and start the indexing.
HttpResponse store_upload(RouteContext& ctx, std::int64_t collection_id, UploadedFile file) {
  if (!upload_size_ok(file.size)) return upload_size_error();

  KnowledgeService& service = *ctx.service;
  auto name = validate_file_name(file.file_name);
  if (!name) return ApiError(400, std::move(name).error().message);
  if (!file.staged) return ApiError(400, std::move(file.staged).error().message);
  auto written = file.staged->commit(*name);
  if (!written) return ApiError(400, std::move(written).error().message);
  const std::string& storage_path = *written;

  auto added = service.store.add_document(collection_id, *name, document_ext(*name), storage_path,
                                          static_cast<std::int64_t>(file.size),
                                          file.staged->sha256());
  if (!added || !added->created) {
    // Nothing refers to the new file: a refused registration or a duplicate leaves
    // no trace under the documents directory.
    discard_new_managed_file(service.documents_dir, storage_path);
    if (!added) return ApiError(400, std::move(added).error().message);
    return duplicate_answer(std::move(added->document));
  }

  const std::int64_t id = added->document.id;
  ctx.runtime.spawn(index_uploaded_document_task(ctx.service, ctx.runtime, id));

  auto stored = service.store.get_document(id, false);
  if (!stored) return ApiError(400, std::move(stored).error().message);
  if (!*stored) return ApiError(400, "文档保存后不可见");
  return json_response(200, (*stored)->document);
}

// A replacement refused before its job: the written file goes on the blocking pool,
// never on the connection's loop.
boost::asio::awaitable<HttpResponse> refuse_replacement(RouteContext& ctx, UploadedFile file,
                                                        HttpResponse refusal) {
  co_await ctx.runtime.spawn_blocking([&file] { drop_written(file); });
  co_return refusal;
}

// Waits for the index lock, then runs the replacement job holding it.
boost::asio::awaitable<HttpResponse> run_replacement(RouteContext& ctx, std::int64_t id,
                                                     UploadedFile file) {
  auto locking = ctx.service->index_lock.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  ReplaceJob job{ctx.service, std::move(guard), id, std::move(file)};
  Result<Document> replaced;
  std::exception_ptr failure;
  try {
    auto replacing = ctx.runtime.spawn_blocking(std::move(job));
    replaced = co_await std::move(replacing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return replace_failure_answer(failure);
  if (!replaced) co_return ApiError(400, std::move(replaced).error().message);
  co_return json_response(200, *replaced);
}

}  // namespace

boost::asio::awaitable<ApiResult<UploadedFile>> read_upload_file(RouteContext& ctx,
                                                                 const std::string& boundary) {
  MultipartParser parser(boundary);
  FirstFilePart sink;
  // The content goes to its file piece by piece, on the blocking pool; the first
  // failure of that write is kept for the answer and the rest is only counted.
  std::optional<Result<NewManagedFile>> staged;
  auto write_pending = [&] {
    if (!staged) staged.emplace(NewManagedFile::create(ctx.service->documents_dir));
    if (*staged) {
      if (Result<void> appended = (*staged)->append(sink.pending()); !appended) {
        staged.emplace(std::move(appended).error());  // the half-written file goes with it
      }
    }
    sink.pending().clear();
  };
  auto drop_staged = [&] { staged.reset(); };
  bool failed = false;
  // Bounded by the body limit: every round either takes more body bytes or ends.
  for (;;) {
    auto reading = ctx.request.read_body_some(ctx.body_limit);
    Result<std::string, BodyError> piece = co_await std::move(reading);
    const MultipartStatus status = !piece           ? MultipartStatus::failed
                                   : piece->empty() ? parser.finish()
                                                    : parser.feed(*piece, sink);
    failed = status == MultipartStatus::failed;
    if (failed || sink.oversized()) {
      sink.pending().clear();
      if (staged) co_await ctx.runtime.spawn_blocking(drop_staged);
    } else if (!sink.pending().empty()) {
      if (!staged || *staged) {
        co_await ctx.runtime.spawn_blocking(write_pending);
      } else {
        sink.pending().clear();  // the write failed already: only counted
      }
    }
    if (status != MultipartStatus::more) break;
  }
  if (failed) co_return ApiError(400, kMultipartError);
  if (!sink.found()) co_return ApiError(400, "请求中没有 file 字段");
  UploadedFile file{std::move(sink.file_name()), sink.size(),
                    Result<NewManagedFile>(fail(""))};
  if (staged) file.staged = std::move(*staged);
  co_return file;
}

boost::asio::awaitable<HttpResponse> handle_upload_document(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t collection_id, path_integer(ctx));
  TAVREN_CO_TRY_ASSIGN(const std::string boundary, multipart_boundary(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  auto reading = read_upload_file(ctx, boundary);
  TAVREN_CO_TRY_ASSIGN(UploadedFile file, co_await std::move(reading));
  auto storing = ctx.runtime.spawn_blocking(
      [&ctx, collection_id, file = std::move(file)]() mutable {
        return store_upload(ctx, collection_id, std::move(file));
      });
  co_return co_await std::move(storing);
}

boost::asio::awaitable<HttpResponse> handle_replace_document(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY_ASSIGN(const std::string boundary, multipart_boundary(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  auto reading = read_upload_file(ctx, boundary);
  TAVREN_CO_TRY_ASSIGN(UploadedFile file, co_await std::move(reading));

  // The model comes first, so without one every request gets the model's text.
  auto loading = KnowledgeService::ensure_model_loaded(ctx.service, ctx.runtime);
  Result<void> loaded = co_await std::move(loading);
  if (!loaded || !upload_size_ok(file.size)) {
    HttpResponse refusal = loaded ? upload_size_error() : ApiError(400, loaded.error().message);
    auto refusing = refuse_replacement(ctx, std::move(file), std::move(refusal));
    co_return co_await std::move(refusing);
  }
  auto replacing = run_replacement(ctx, id, std::move(file));
  co_return co_await std::move(replacing);
}

boost::asio::awaitable<HttpResponse> handle_download_document(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY(authenticate(*ctx.service, ctx.request.headers));
  auto source = ctx.service->resolve_document_source(id);
  if (!source) co_return ApiError(404, std::move(source).error().message);

  auto turn = download_turn(ctx);
  std::optional<AsyncSemaphore::Permit> permit = co_await std::move(turn);
  if (!permit) co_return gone_answer();

  Result<OpenedDownload> opened = fail("");
  bool job_failed = false;
  try {
    auto opening = ctx.runtime.spawn_blocking([path = source->path] { return open_download(path); });
    opened = co_await std::move(opening);
  } catch (...) {
    job_failed = true;
  }
  if (job_failed) co_return ApiError(500, "background task failed");
  if (!opened) co_return ApiError(500, std::move(opened).error().message);

  const std::uint64_t size = opened->size;
  co_return download_answer(source->document.document.name, size,
                            download_stream(ctx.runtime, std::move(opened).value(),
                                            std::move(*permit)));
}

}  // namespace tavren
