// Capability contracts from plugin manifests and the values checked against them.
// The first byte picks the mode:
//   even: the second byte picks one object type of the built-in contracts, the rest is a
//         value checked against it;
//   odd:  the rest is "<contract JSON>\0<value JSON>": the contract is parsed, validated
//         and written back (which must parse to the same contract), and when it is
//         valid the value is checked against each of its types.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/capability/contract.h"

namespace {

using namespace padwire::capability;

struct CoreType {
  const ObjectType* type;
  const TypeTable* types;
};

const std::vector<CoreType>& CoreTypes() {
  static const std::vector<Contract> contracts = CoreContracts();
  static const std::vector<CoreType> all = [] {
    std::vector<CoreType> out;
    for (const Contract& c : contracts) {
      for (const auto& [name, t] : c.types) out.push_back({&t, &c.types});
    }
    return out;
  }();
  return all;
}

void CheckStatus(const Status& s) {
  if (s && s->code != "invalid_arguments") abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if ((data[0] & 1) == 0) {
    const auto& core = CoreTypes();
    const CoreType& t = core[data[1] % core.size()];
    CheckStatus(ValidateValue(*t.type, rest, *t.types));
    return 0;
  }
  rest = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.find('\0');
  const std::string_view contract_text = rest.substr(0, cut);
  const std::string_view value =
      cut == std::string_view::npos ? std::string_view("{}") : rest.substr(cut + 1);

  CapResult<Contract> c = ParseContractText(contract_text);
  if (!c.ok()) return 0;
  const Status valid = ValidateContract(*c);
  CheckStatus(valid);

  std::string written;
  try {
    written = ContractToJson(*c).dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;  // texts that are not UTF-8 cannot be written back
  }
  CapResult<Contract> again = ParseContractText(written);
  if (!again.ok() || !(*again == *c)) abort();
  if (ValidateContract(*again).has_value() != valid.has_value()) abort();

  if (valid) return 0;
  for (const auto& [name, t] : c->types) CheckStatus(ValidateValue(t, value, c->types));
  return 0;
}
