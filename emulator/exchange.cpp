// The exchange: a map from numbers to the live modems of the process.
#include "emulator/exchange.h"

#include <map>
#include <mutex>

namespace siro::emulator {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, Modem*> modems;
};

Registry& Reg() {
  // Never destroyed: a modem that outlives static destruction still releases its number.
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

bool Claim(const std::string& number, Modem* modem) {
  Registry& r = Reg();
  std::lock_guard lock(r.mutex);
  return r.modems.emplace(number, modem).second;
}

void Release(const std::string& number, const Modem* modem) {
  Registry& r = Reg();
  std::lock_guard lock(r.mutex);
  auto it = r.modems.find(number);
  if (it != r.modems.end() && it->second == modem) r.modems.erase(it);
}

Modem* Find(const std::string& number) {
  Registry& r = Reg();
  std::lock_guard lock(r.mutex);
  auto it = r.modems.find(number);
  return it != r.modems.end() ? it->second : nullptr;
}

}  // namespace siro::emulator
