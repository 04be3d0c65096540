#include "campagna/manage.h"

#include <memory>
#include <optional>

#include "campagna/error.h"
#include "campagna/store.h"
#include "campagna/sweep.h"

int ForgetConfigurations(const std::string& database, const std::vector<std::string>& options,
                         std::FILE* out, std::FILE* err) {
  std::string error;
  const std::optional<std::vector<Configuration>> configurations =
      ExpandSweep(options, &error);
  if (!configurations) throw CampaignError(error, kCampagnaExitUsage);
  std::unique_ptr<Store> store = Store::Open(database, OpenMode::kExisting);
  std::vector<int64_t> ids;
  for (const Configuration& c : *configurations) {
    if (const std::optional<int64_t> id = store->FindConfiguration(c.Options())) {
      ids.push_back(*id);
    }
  }
  if (ids.empty()) {
    std::fprintf(err, "campagna: no configuration of %s matches those options\n",
                 database.c_str());
    return kCampagnaExitFailure;
  }
  const int64_t runs = store->Forget(ids);
  std::fprintf(out, "campagna: forgot %zu %s and %lld %s\n", ids.size(),
               ids.size() == 1 ? "configuration" : "configurations",
               static_cast<long long>(runs), runs == 1 ? "run" : "runs");
  return kCampagnaExitOk;
}
