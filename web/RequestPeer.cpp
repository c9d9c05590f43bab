/*
 * Holds one view per thread, put back when a scope ends; the characters it points at must outlive
 * the scope.
 */
#include "web/RequestPeer.h"

namespace {

thread_local std::string_view currentPeer;

} // namespace

namespace RequestPeer {

std::string_view current() noexcept
{
    return currentPeer;
}

Scope::Scope(std::string_view peer) noexcept
    : previous_(currentPeer)
{
    currentPeer = peer;
}

Scope::~Scope()
{
    currentPeer = previous_;
}

} // namespace RequestPeer
