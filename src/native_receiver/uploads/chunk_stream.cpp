#include "native_receiver/uploads/chunk_stream.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include "common/storage_error.hpp"
#include "native_receiver/uploads/chunk_file.hpp"
#include "native_receiver/uploads/chunk_pipeline.hpp"
#include "native_receiver/uploads/chunk_upload.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

using Clock = std::chrono::steady_clock;

HttpError still_being_written() { return HttpError{503, "a chunk for this resource is still being written", std::nullopt}; }

class ChunkBodySink final : public RequestBodySink {
public:
    ChunkBodySink(SharedCore core, ChunkWritePlan plan, std::shared_ptr<ChunkWriteClaim> claim)
        : core_(std::move(core)), plan_(std::move(plan)), claim_(std::move(claim)) {}
    ChunkBodySink(const ChunkBodySink&) = delete;
    ChunkBodySink& operator=(const ChunkBodySink&) = delete;

    // A body that never reached its route gives its reservation back, once nothing more of it
    // can reach the file.
    ~ChunkBodySink() override {
        pipeline_.reset();
        if (settled_) return;
        if (auto held = core_->lock()) {
            release(**held);
            remove_orphaned_chunk_file(**held, plan_);
        }
    }

    // Phase 2's start, without the lock: once the connection it took the chunk over from has
    // finished the piece it may be writing, the volume is checked and the file opened.
    void open(const std::shared_ptr<ChunkWriteClaim>& overtaken) {
        if (overtaken) std::lock_guard wait(overtaken->writing);
        const auto started = Clock::now();
        if (auto available = require_backup_volume(plan_.backup_root, plan_.backup_volume_uuid); !available) {
            failure_ = std::move(available.error());
        } else if (auto writer = ChunkFileWriter::open(plan_); !writer) {
            failure_ = std::move(writer.error());
        } else {
            writer_.emplace(std::move(*writer));
            try {
                pipeline_.emplace(*writer_, plan_.digest, *claim_);
            } catch (const std::system_error&) {
                // No thread to spare: the pieces are written and hashed as they come instead.
            }
        }
        opening_ = Clock::now() - started;
    }

    void take(std::string_view bytes) override {
        taken_ += bytes.size();
        if (pipeline_) {
            pipeline_->push(bytes);
        } else if (writer_ && !failure_) {
            const std::lock_guard writing(claim_->writing);
            if (!claim_->taken_over.load()) {
                if (auto written = writer_->write(bytes); !written) failure_ = std::move(written.error());
                if (plan_.digest) plan_.digest->update(bytes);
            }
        }
        if (taken_ >= plan_.chunk_bytes) claim_->receiving.store(false);
    }

    HttpResponse answer(const Authorization& authorization) {
        settled_ = true;
        HttpResult<void> written;
        if (failure_) {
            written = http_fail(*failure_);
        } else {
            if (pipeline_) written = pipeline_->drain();
            pipeline_.reset();
            if (written && !claim_->taken_over.load()) written = writer_->sync();
        }
        auto held = core_->lock();
        if (!held) return written ? lock_failed() : HttpResponse::from(written.error());
        NativeReceiverCore& core = **held;
        if (!owns_reservation(core)) return answer_overtaken(core, authorization);
        // Phase 1 ran when the head came; what only the body's end can change is asked again.
        auto device = require_auth(core.authorize(authorization_value(authorization)));
        if (!device) return refuse(core, std::move(device.error()));
        if (auto upload = upload_for_device(core, plan_.upload_id, *device); !upload) {
            return refuse(core, std::move(upload.error()));
        }
        log_chunk_prepare(core, plan_.upload_id, plan_.resource_id, plan_.offset, plan_.chunk_bytes);
        core.chunk_write_claims.erase(plan_.resource_id);
        const auto busy = opening_ + (writer_ ? writer_->busy() : Clock::duration{});
        return finish_chunk_write(core, plan_, written, busy);
    }

private:
    bool owns_reservation(const NativeReceiverCore& core) const {
        const auto found = core.chunk_write_claims.find(plan_.resource_id);
        return found != core.chunk_write_claims.end() && found->second == claim_;
    }

    void release(NativeReceiverCore& core) const {
        if (!owns_reservation(core)) return;
        core.chunk_write_claims.erase(plan_.resource_id);
        core.chunk_writes_in_flight.erase(plan_.resource_id);
    }

    HttpResponse refuse(NativeReceiverCore& core, HttpError error) {
        release(core);
        remove_orphaned_chunk_file(core, plan_);
        return HttpResponse::from(std::move(error));
    }

    // A resend took the chunk over: this one is answered as a chunk that arrived while the
    // resend was at it, and writes nothing.
    HttpResponse answer_overtaken(NativeReceiverCore& core, const Authorization& authorization) const {
        auto prepared = prepare_chunk_write(core, authorization, plan_.upload_id, plan_.resource_id, plan_.offset,
                                            plan_.chunk_bytes);
        if (!prepared) return HttpResponse::from(std::move(prepared.error()));
        if (auto* answer = std::get_if<nlohmann::json>(&*prepared)) return HttpResponse::json(200, std::move(*answer));
        // The resend gave up without committing; its bytes went nowhere, so the phone sends
        // the chunk again.
        core.chunk_writes_in_flight.erase(plan_.resource_id);
        return HttpResponse::from(still_being_written());
    }

    SharedCore core_;
    ChunkWritePlan plan_;
    std::shared_ptr<ChunkWriteClaim> claim_;
    std::optional<ChunkFileWriter> writer_;  // holds &plan_
    std::optional<ChunkPipeline> pipeline_;  // holds writer_, plan_.digest and claim_; goes first
    std::optional<HttpError> failure_;
    std::uint64_t taken_ = 0;
    Clock::duration opening_{};
    bool settled_ = false;
};

}  // namespace

std::shared_ptr<RequestBodySink> open_chunk_body_sink(const SharedCore& core, const Authorization& authorization,
                                                      std::string_view upload_id, std::string_view resource_id,
                                                      std::uint64_t offset, std::uint64_t length) {
    auto claim = std::make_shared<ChunkWriteClaim>();
    std::shared_ptr<ChunkWriteClaim> overtaken;
    ChunkWritePlan plan;
    {
        auto held = core->lock();
        if (!held) return nullptr;
        NativeReceiverCore& locked = **held;
        // Only a chunk still awaiting its bytes is taken over; one that is being synced or
        // committed answers the resend as before.
        const auto take_over = [&](NativeReceiverCore& at) {
            const auto found = at.chunk_write_claims.find(std::string(resource_id));
            if (found == at.chunk_write_claims.end() || !found->second->receiving.load()) return false;
            overtaken = found->second;
            overtaken->taken_over.store(true);
            at.chunk_write_claims.erase(found);
            at.chunk_writes_in_flight.erase(std::string(resource_id));
            return true;
        };
        auto prepared =
            prepare_chunk_write(locked, authorization, upload_id, resource_id, offset, length, false, take_over);
        if (!prepared || !std::holds_alternative<ChunkWritePlan>(*prepared)) return nullptr;
        plan = std::get<ChunkWritePlan>(std::move(*prepared));
        locked.chunk_write_claims.insert_or_assign(plan.resource_id, claim);
    }
    auto sink = std::make_shared<ChunkBodySink>(core, std::move(plan), std::move(claim));
    sink->open(overtaken);
    return sink;
}

HttpResponse route_streamed_chunk_request(const Authorization& authorization, RequestBodySink& sink) {
    auto* chunk = dynamic_cast<ChunkBodySink*>(&sink);
    if (chunk == nullptr) return HttpResponse::from(HttpError::internal("chunk body was not received"));
    return chunk->answer(authorization);
}

}  // namespace kestrova::native_receiver::uploads
