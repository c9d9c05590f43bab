#pragma once

#include "params/OldNew.h"
#include "params/UserAccount.h"

#include <array>
#include <cstdint>

// The password protection of the pages and the ten user accounts, with each viewer's log-in
// entries. Every setting is a pending-edit pair: newValue is what the account page edits,
// oldValue what is in force. Passwords are held as their digests (never in clear). The account
// rows show and edit these members; the log-in operations of the web interface read and accept
// them.
struct LoginState {
    static constexpr int viewerCount = 31; // GuiIndex 0 to 30
    static constexpr int accountCount = 10;

    LoginState()
    {
        protectionOn.setBoth(false);
        protectionExcludeNative.setBoth(true);
        for (auto& account : accounts) {
            account.enabled.setBoth(false);
            account.ADMIN.setBoth(0);
            for (auto* mask : {&account.QUICK, &account.PROCESSING, &account.PRESETS, &account.FM})
                mask->setBoth(3);
            for (auto* mask : {&account.IO, &account.WEB, &account.CPU})
                mask->setBoth(1);
        }
        // Account 0 is proposed, not yet in force: enabling it takes an apply.
        auto& admin = accounts[0];
        admin.userName.setBoth("Admin");
        admin.enabled.oldValue = false;
        admin.enabled.newValue = true;
        for (auto* mask : {&admin.ADMIN, &admin.QUICK, &admin.PROCESSING, &admin.PRESETS, &admin.FM, &admin.IO,
                 &admin.WEB, &admin.CPU})
            mask->setBoth(3);
    }

    std::array<OldNew_cstr<32>, viewerCount> loginName; // new: typed; old: logged in with
    std::array<OldNew_cstr<64>, viewerCount> loginPassword; // digests, as typed and as logged in with
    std::array<std::array<char, 33>, viewerCount> loggedInAs{};
    // Each viewer's successful log-ins, counted (wrapping): the web interface gives a browser view
    // that logged in a fresh session id.
    std::array<std::uint32_t, viewerCount> logIns{};
    OldNew<bool> protectionOn;
    OldNew<bool> protectionExcludeNative; // viewer 0, the native interface, is exempt
    std::array<UserAccount, accountCount> accounts;
    int accountsOffered = 1; // account blocks shown on the log-in page (1 to 10)
};
