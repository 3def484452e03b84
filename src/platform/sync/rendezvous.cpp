// Rendezvous is a template; this unit gives the library a body.
#include "platform/sync/rendezvous.h"

template class lumivane::platform::Rendezvous<std::int64_t>;
