#include "platform/secret_store.h"

namespace platform {

std::shared_ptr<SecretStore> system_secret_store() { return make_memory_secret_store(); }

}  // namespace platform
