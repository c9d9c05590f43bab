#pragma once

#include "params/LoginState.h"
#include "settings/WebSettings.h"

#include <array>
#include <cstdint>

// The part of the parameter root that the pages and the web interface share and that belongs to no
// subsystem below them: the web server's settings, password protection with its ten user accounts
// and each viewer's log-in (the LoginState the web interface's account operations work on). The
// application's root derives from it.
//
// Written and read by the row walks and the web interface's account operations, always under the
// row set's rows mutex; nothing on a real-time path reads it.
class CommonBase {
public:
    static constexpr int viewerCount = LoginState::viewerCount; // GuiIndex 0 to 30
    static constexpr int accountCount = LoginState::accountCount;

    CommonBase();
    virtual ~CommonBase();
    CommonBase(const CommonBase&) = delete;
    CommonBase& operator=(const CommonBase&) = delete;

    // Resets account n to its start state: account 0 is "Admin" with full rights and a pending
    // enable, the others are disabled and nameless with view rights for IO, WEB and CPU, edit
    // rights elsewhere and no admin rights. Passwords and the repetition are emptied.
    void resetAccount(int n);
    // After a whole settings file was loaded, which sets only the committed (saved) halves: the
    // pending halves of both protection switches, of every account's user name and rights and of
    // the enabled flags of accounts 1 to 9 take the committed values, and every pending new
    // password and its repetition are emptied. Account 0's pending enable stays: it is proposed
    // until its password is set.
    void commitLoadedValues();

    // Web interface.
    WebSettings web;

    // Password protection, the accounts and each viewer's log-in.
    LoginState login;
};
