#pragma once

#include "params/OldNew.h"

#include <array>

// One web-interface account; every field is a pending-edit pair so that edits on the account
// page take effect only when the operator applies them. Rights masks hold one section's
// rights each; the log-in code derives a viewer's two access levels from ADMIN and QUICK.
struct UserAccount {
    OldNew<bool> enabled; // the account can log in only when set
    OldNew_cstr<33> userName;
    OldNew_cstr<65> password;
    std::array<char, 66> passwordConfirmation{}; // the repetition of a new password
    OldNew<int> ADMIN;
    OldNew<int> QUICK;
    OldNew<int> PROCESSING;
    OldNew<int> PRESETS;
    OldNew<int> FM;
    OldNew<int> IO;
    OldNew<int> WEB;
    OldNew<int> CPU;
};
