#pragma once

// What the settings-file and account tests share: a store over a rig's rows, the devices and
// adapters the written file names, a file's bytes, numbers as the tests write them, and an
// account's digest.

#include "PageRig.h"

#include "params/PasswordDigest.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace pagestest {

inline std::unique_ptr<SettingsStore> storeFor(PageRig& rig, SettingsLoadListener* loaded = nullptr)
{
    auto store = std::make_unique<SettingsStore>(
        rig.model, *rig.set, SystemFileOperations::instance(), SettingsStore::Listeners{rig.set.get(), loaded});
    rig.set->connect(*store);
    return store;
}

inline void withDevicesAndAdapters(PageRig&, PageSources& sources)
{
    sources.adapters = {{"eth0", "192.168.7.3"}, {"lan2", "10.1.2.3"}};
    sources.outputDevices = {{0, "Built-in", "Built-in"}, {3, "Card (hw:1)", "Card (hw:1)"}};
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string numberText(double v)
{
    std::ostringstream out;
    out.precision(9);
    out << v;
    return out.str();
}

inline std::string digest(const std::string& name, const std::string& password)
{
    return PasswordDigest::compute(name, password);
}

} // namespace pagestest
