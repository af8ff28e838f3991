/* The live input of a channel's HLS session: the session's subscription to
 * the channel read as one transport stream by its transcoder. A read waits
 * for packets (in short slices, so a stop is seen at once) and ends when the
 * session stops or the input falls silent; between segments the packets that
 * arrive are moved out of the shared ring into the session's own bounded
 * store, so a client that pauses between segments loses nothing. */
#include <cstring>

#include "stream_hls.h"
#include "stream_live.h"
#include "stream_service.h"

namespace dlna {
namespace {

constexpr size_t kStage = 64 * 1024 / live::kTsPacket * live::kTsPacket;
constexpr size_t kKeptMax = 32u << 20;  // two idle segment durations of a 60 Mbit/s channel
constexpr int kSliceMs = 100;

class LiveTsInput : public TsInput {
public:
    LiveTsInput(std::unique_ptr<live::Subscription> sub, const std::atomic<bool>* stop, std::string channel)
        : sub_(std::move(sub)), stop_(stop), channel_(std::move(channel))
    {
    }
    ~LiveTsInput() override
    {
        if (sub_->dropped_bytes())
            aal_log("HLS of %s: %llu bytes of its input lost to a slow reader\n", name(),
                    static_cast<unsigned long long>(sub_->dropped_bytes()));
    }

    size_t read(uint8_t* buf, size_t cap) override
    {
        while (at_ == kept_.size())
            if (!fill()) return 0;
        size_t n = kept_.size() - at_ < cap ? kept_.size() - at_ : cap;
        memcpy(buf, kept_.data() + at_, n);
        at_ += n;
        return n;
    }

    void keep_up() override
    {
        while (kept_.size() - at_ < kKeptMax && take()) {}
    }

private:
    const char* name() const { return channel_.empty() ? "a channel" : channel_.c_str(); }

    // The packets waiting in the ring into the store; false when none were.
    bool take()
    {
        if (at_ == kept_.size()) {
            kept_.clear();
            at_ = 0;
        } else if (at_ > kKeptMax / 2) {
            kept_.erase(0, at_);
            at_ = 0;
        }
        uint8_t stage[kStage];
        size_t n = sub_->read_packets(stage, sizeof stage);
        kept_.append(reinterpret_cast<const char*>(stage), n);
        return n > 0;
    }

    // Waits for at least one packet; false at a stop or once the input is silent.
    bool fill()
    {
        for (;;) {
            if (stop_ && stop_->load()) return false;
            if (take()) return true;
            if (sub_->silent_ms() > live::kSilenceMs) {
                if (!silent_)
                    aal_log("HLS of %s (%s): the input sent nothing for %d ms\n", name(), sub_->description().c_str(),
                            live::kSilenceMs);
                silent_ = true;
                return false;
            }
            sub_->wait(-1, kSliceMs);
        }
    }

    std::unique_ptr<live::Subscription> sub_;
    const std::atomic<bool>* stop_;
    std::string channel_;
    std::string kept_;  // received, not read yet, from at_ on
    size_t at_ = 0;
    bool silent_ = false;
};

}  // namespace

std::shared_ptr<TsInput> take_live_input(Session* s)
{
    std::string channel;
    std::unique_ptr<live::Subscription> sub = take_live_subscription(s, &channel);
    if (!sub) return nullptr;
    return std::make_shared<LiveTsInput>(std::move(sub), &s->stopRequested, std::move(channel));
}

}  // namespace dlna
