#pragma once

class ZozuzoriInstanceConfig;

// The root of the decoder controllers: the instance a controller serves. Every log line of a
// controller goes to this configuration's logger. Both branches below it share it as a virtual
// base, so the one controller that is built has one configuration.
class ZozuzoriController {
public:
    explicit ZozuzoriController(ZozuzoriInstanceConfig* config) noexcept
        : config(config)
    {
    }
    virtual ~ZozuzoriController() = default;
    ZozuzoriController(const ZozuzoriController&) = delete;
    ZozuzoriController& operator=(const ZozuzoriController&) = delete;

    ZozuzoriInstanceConfig* const config; // not owned; outlives the controller
};
