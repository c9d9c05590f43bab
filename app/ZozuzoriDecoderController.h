#pragma once

#include "app/ZozuzoriController.h"
#include "foundation/AlignedNew.h"
#include "reception/StreamKeyTexts.h"
#include "reception/ZozuzoriReceiver.h"

#include <memory>

class AudioCallbackProvider;
class MPXSoundcardOutput;
class ZozuzoriPlayer;

// The controller's hold on the decoder chain of one instance: the player (the MPX rebuilding and
// its output buffer), the stream receiver that decodes into it, and the sink that plays it (the
// sound-card stream and the MPX output stage that the stream calls). The player and the receiver
// live from construction to destruction; the sink is built and replaced later, by the
// sound-card setting.
//
// Build it with new (64-byte aligned; a new-expression yields null when memory runs out).
class ZozuzoriDecoderController : public AlignedNew<ZozuzoriDecoderController>, public virtual ZozuzoriController {
public:
    // Logs the start-up line, builds the player, then the receiver writing into the player's
    // chain, and binds the receiver's read-position handler into the player. Throws
    // std::bad_alloc when the player or the receiver cannot be built.
    explicit ZozuzoriDecoderController(ZozuzoriInstanceConfig* config);
    ~ZozuzoriDecoderController() override;

    // The stream-protection key texts the receiver checks datagrams with.
    StreamKeyTexts streamKeys;
    // Shared with the receiver's output side and with every output stage.
    std::shared_ptr<ZozuzoriPlayer> player;
    // Megabytes of fixed pools: kept apart from the controller object, so that the controller's
    // bases stay within reach of the run-time type checks.
    const std::unique_ptr<ZozuzoriReceiver> receiver;

protected:
    // The sink; set only when both are. The stream calls the stage: stop and destroy the stream
    // first.
    std::unique_ptr<MPXSoundcardOutput> soundcardOutput;
    std::unique_ptr<AudioCallbackProvider> soundcardStream;

private:
    // The start-up line and the player, before the receiver is built on the player's chain.
    static std::shared_ptr<ZozuzoriPlayer> announceAndBuildPlayer(ZozuzoriInstanceConfig& config);
};
