/*
 * Ties the parameter identifiers of password protection, accounts and viewer log-ins to the
 * LoginState members behind them. The table holds no values: a row's field is an accessor that
 * receives a LoginState and a slot number and returns a pointer or span into that object, so what
 * is written through it changes the object at once. Small templates produce the accessors, with
 * one argument choosing the committed or the pending half of a pair. Nothing here copies one half
 * to the other. all() exposes the rows and byId() searches them.
 */
#include "params/LoginSettingTable.h"

#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <array>

namespace {

using L = LoginState;
// Slot counts of the rows below: account rows run over slots 0 to 9, log-in rows over 0 to 30. The
// first also caps the number of accounts offered.
constexpr int accounts = LoginState::accountCount;
constexpr int viewers = LoginState::viewerCount;

// Spans the full array, terminator's place included, with the length taken from the array's type.
// For loggedInAs that is 33 characters although its row declares a capacity of 64, so a writer
// must respect the span's size too. The span owns nothing and must not outlive the LoginState.
template <std::size_t N> std::span<char> whole(std::array<char, N>& text)
{
    return {text.data(), N};
}
// Requires n from 0 to 9. The index is not checked, and the cast would turn a negative slot into a
// huge one. Returns a reference, so the accessors reach the stored account and not a copy.
UserAccount& account(L& l, int n)
{
    return l.accounts[static_cast<std::size_t>(n)];
}

// The committed (saved) or pending (edited) half of an account's pair.
template <bool Pending, OldNew<bool> UserAccount::*M> SettingField<L> accountFlag()
{
    // Captures nothing, since the half and the member are template arguments. For example,
    // accountFlag<true, &UserAccount::enabled>() called with slot 3 returns the address of
    // accounts[3].enabled.newValue.
    return {.boolean = [](L& l, int n) {
        // Must stay a reference: with a copy, the address returned below would point to a local
        // that ends with the call.
        auto& pair = account(l, n).*M;
        return Pending ? &pair.newValue : &pair.oldValue;
    }};
}
// The int counterpart of accountFlag, used for the access levels. The pointer reaches one half
// only: writing through accountLevel<false, &UserAccount::ADMIN>() for slot 2 changes
// accounts[2].ADMIN.oldValue and leaves newValue as it was.
template <bool Pending, OldNew<int> UserAccount::*M> SettingField<L> accountLevel()
{
    return {.integer = [](L& l, int n) {
        auto& pair = account(l, n).*M;
        return Pending ? &pair.newValue : &pair.oldValue;
    }};
}
// Gives access to the name as a span over its characters, where flags and levels give a pointer.
// The member is named in the body, so the half is the only template argument.
template <bool Pending> SettingField<L> accountName()
{
    return {.text = [](L& l, int n) {
        auto& pair = account(l, n).userName;
        // Both halves have the same type, so the conditional yields the stored array itself.
        // whole() takes a non-const reference and would not accept a temporary copy.
        return whole(Pending ? pair.newValue : pair.oldValue);
    }};
}
// Hands out the stored characters as they are, without hashing or comparing. The code that writes
// through the span must therefore already hold the digest.
template <bool Pending> SettingField<L> accountPassword()
{
    return {.text = [](L& l, int n) {
        auto& pair = account(l, n).password;
        return whole(Pending ? pair.newValue : pair.oldValue);
    }};
}
// For pairs that belong to LoginState itself and not to an account; M is therefore a member
// pointer of L, and the rows using it declare no slot count.
template <bool Pending, OldNew<bool> L::*M> SettingField<L> protection()
{
    // The slot is accepted but ignored, which gives this accessor the same signature as the
    // per-account ones.
    return {.boolean = [](L& l, int) {
        auto& pair = l.*M;
        return Pending ? &pair.newValue : &pair.oldValue;
    }};
}

// The row count stands here and again at the definition below, and both must change with the rows.
// One row too many does not compile, but one too few does: the array would then end in a
// default-initialised declaration.
const std::array<SettingDecl<L>, 19>& table()
{
    // Built on the first call, once even when several threads arrive together, and kept until the
    // program ends. Designated initialisers must follow the member order of SettingDecl, so a new
    // row has to list its members in the same sequence as these; members left out take their
    // defaults. A pending row repeats the type, capacity or options of its committed row, and the
    // two should be changed together.
    static const std::array<SettingDecl<L>, 19> decls{{
        // Password protection, in force and pending.
        {.id = PARAM_PASSWORD_PROTECTIONON_ANY,
            .section = &sectionUserRights,
            .shortKey = "PASSon",
            .longName = "Password protection on",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = protection<false, &L::protectionOn>()},
        {.id = NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY,
            .section = &sectionUserRights,
            .shortKey = "NASSon",
            .longName = "New Password protection on",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .persistent = false,
            .field = protection<true, &L::protectionOn>()},
        {.id = PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE,
            .section = &sectionUserRights,
            .shortKey = "PASSonEN",
            .longName = "Password protection exclude native",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = protection<false, &L::protectionExcludeNative>()},
        {.id = NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE,
            .section = &sectionUserRights,
            .shortKey = "NASSonEN",
            .longName = "New password protection exclude native",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .persistent = false,
            .field = protection<true, &L::protectionExcludeNative>()},

        // The accounts in force: saved, but for account 0's fixed name, switch and levels, the
        // administrator's: only its password is saved.
        {.id = PARAM_PASSWORD_PROTECTIONON_0,
            .nextId = PARAM_PASSWORD_PROTECTIONON_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "PASSon%2d",
            .longNameFormat = "Password protection on %d",
            .longNameFirst = 0,
            .type = SettingType::Bool,
            .defaultValue = 0,
            .firstSavedSlot = 1,
            .field = accountFlag<false, &UserAccount::enabled>()},
        {.id = PARAM_PASSWORD_USERNAME_0,
            .nextId = PARAM_PASSWORD_USERNAME_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "PASSUS%2d",
            .longNameFormat = "User name %d",
            .longNameFirst = 0,
            .type = SettingType::Text,
            .capacity = 32,
            .firstSavedSlot = 1,
            .field = accountName<false>()},
        // A digest of user name and password, never the password itself.
        {.id = PARAM_PASSWORD_STRING_0,
            .nextId = PARAM_PASSWORD_STRING_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "PASSWO%2d",
            .longNameFormat = "Password %d",
            .longNameFirst = 0,
            .type = SettingType::Text,
            .capacity = 64,
            .field = accountPassword<false>()},
        {.id = PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0,
            .nextId = PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "PASSuA%2d",
            .longNameFormat = "Access: Admin %d",
            .longNameFirst = 0,
            .type = SettingType::Choice,
            .defaultValue = 0,
            .options = adminAccessLevelOptions,
            .firstSavedSlot = 1,
            .field = accountLevel<false, &UserAccount::ADMIN>()},
        {.id = PARAM_PASSWORD_PROTECTION_MASK_QUICK_0,
            .nextId = PARAM_PASSWORD_PROTECTION_MASK_QUICK_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "PASSuQ%2d",
            .longNameFormat = "Access: Settings %d",
            .longNameFirst = 0,
            .type = SettingType::Choice,
            .defaultValue = 3,
            .options = settingsAccessLevelOptions,
            .firstSavedSlot = 1,
            .field = accountLevel<false, &UserAccount::QUICK>()},
        {.id = PARAM_LISTMANAGER_Login,
            .section = &sectionUserRights,
            .shortKey = "NASSonN",
            .longName = "Number of active passwords",
            .type = SettingType::Int,
            .minimum = 1,
            .maximum = accounts,
            .defaultValue = 1,
            .unit = "accounts",
            .field = {.integer = [](L& l, int) { return &l.accountsOffered; }}},

        // The accounts as the account page edits them: never saved.
        {.id = NOSAVEPARAM_PASSWORD_PROTECTIONON_0,
            .nextId = NOSAVEPARAM_PASSWORD_PROTECTIONON_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "NASSon%2d",
            .longNameFormat = "New password protection on %d",
            .longNameFirst = 0,
            .type = SettingType::Bool,
            .defaultValue = 0,
            .persistent = false,
            .field = accountFlag<true, &UserAccount::enabled>()},
        {.id = NOSAVEPARAM_PASSWORD_USERNAME_0,
            .nextId = NOSAVEPARAM_PASSWORD_USERNAME_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "NASSUS%2d",
            .longNameFormat = "User name %d",
            .longNameFirst = 0,
            .type = SettingType::Text,
            .capacity = 32,
            .persistent = false,
            .field = accountName<true>()},
        {.id = NOSAVEPARAM_PASSWORD_STRING_0,
            .nextId = NOSAVEPARAM_PASSWORD_STRING_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "NASSWO%2d",
            .longNameFormat = "New password %d",
            .longNameFirst = 0,
            .type = SettingType::Text,
            .capacity = 64,
            .persistent = false,
            .field = accountPassword<true>()},
        {.id = NOSAVEPARAM_PASSWORD2_STRING_0,
            .nextId = NOSAVEPARAM_PASSWORD2_STRING_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "N2SSWO%2d",
            .longNameFormat = "New password again %d",
            .longNameFirst = 0,
            .type = SettingType::Text,
            .capacity = 64,
            .persistent = false,
            .field = {.text = [](L& l, int n) { return whole(account(l, n).passwordConfirmation); }}},
        {.id = NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0,
            .nextId = NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "NASSuA%2d",
            .longNameFormat = "New Access: Admin %d",
            .longNameFirst = 0,
            .type = SettingType::Choice,
            .defaultValue = 0,
            .options = adminAccessLevelOptions,
            .persistent = false,
            .field = accountLevel<true, &UserAccount::ADMIN>()},
        {.id = NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0,
            .nextId = NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0,
            .slots = accounts,
            .section = &sectionUserRights,
            .shortKey = "NASSuQ%2d",
            .longNameFormat = "New Access: Settings %d",
            .longNameFirst = 0,
            .type = SettingType::Choice,
            .defaultValue = 3,
            .options = settingsAccessLevelOptions,
            .persistent = false,
            .field = accountLevel<true, &UserAccount::QUICK>()},

        // Each viewer's log-in: the name and password digest typed, and whom it is logged in as.
        {.id = NOSAVEPARAM_USERNAME2_0,
            .nextId = NOSAVEPARAM_USERNAME2_0,
            .slots = viewers,
            .type = SettingType::Text,
            .capacity = 32,
            .persistent = false,
            .field = {.text = [](L& l, int g) { return whole(l.loginName[static_cast<std::size_t>(g)].newValue); }}},
        {.id = NOSAVEPARAM_PASSWORD2_0,
            .nextId = NOSAVEPARAM_PASSWORD2_0,
            .slots = viewers,
            .type = SettingType::Text,
            .capacity = 64,
            .persistent = false,
            .field
            = {.text = [](L& l, int g) { return whole(l.loginPassword[static_cast<std::size_t>(g)].newValue); }}},
        // The row is as wide as a password field; the record holds the 32 characters of a name.
        {.id = NOPARAM_LoggedInAs_0,
            .nextId = NOPARAM_LoggedInAs_0,
            .slots = viewers,
            .type = SettingType::Text,
            .capacity = 64,
            .persistent = false,
            .shownOnly = true,
            .field = {.text = [](L& l, int g) { return whole(l.loggedInAs[static_cast<std::size_t>(g)]); }}},
    }};
    // Returned by reference so that the span made by all() views this one array; a span over a
    // copy would dangle.
    return decls;
}

} // namespace

namespace LoginSettingTable {

// The first call also builds the table. As the function is noexcept, an exception during that
// construction would end the program.
std::span<const SettingDecl<LoginState>> all() noexcept
{
    return table();
}

SettingRef<LoginState> byId(std::int32_t id) noexcept
{
    // The result names a declaration and a slot but no LoginState; the caller supplies that object
    // when it uses the field. An unknown identifier gives an empty result, to be tested first.
    return Settings::findById(all(), id);
}

} // namespace LoginSettingTable
