#pragma once

#include "web/LoginThrottle.h"

#include <string>

namespace ZozuzoriLogger {
class Logger;
}

// The addresses each account logged in from, kept in a file of their own beside the settings file,
// so that after a restart the owner's desks are still known while strangers brake the account. One
// line per name: the name, a tab, the addresses separated by blanks, newest last. The file is
// written whole (through "<file>.NEW", made anew beside it and never through a link, then renamed)
// and readable by its owner only: it names the operators' addresses. A file that cannot be read counts as empty; one
// that cannot be written is told once in the log.
class LoginDeskFile final : public LoginThrottle::DeskRecord {
public:
    explicit LoginDeskFile(std::string path, ZozuzoriLogger::Logger* logger = nullptr);

    LoginThrottle::Desks load() override;
    void store(const LoginThrottle::Desks& desks) override;

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    ZozuzoriLogger::Logger* logger_;
    bool told_ = false;
};
