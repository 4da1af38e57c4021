// What a login costs: one stretch of the password (1,000,000 PBKDF2 rounds)
// against a whole login with the fake service, which stretches twice (once for
// the auth token, once to open the keys) and adds the requests and the store.
// A login should take about two stretches and little more.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/pkg/account/account.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/fakeservice/fake_account.h"

namespace vantorelm::account {
namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

class Quiet : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

void BM_Stretch(benchmark::State& state) {
  for (auto _ : state) {
    auto keys = crypto::DerivePreKeys("ada@example.org", "correct horse battery staple", crypto::kMinIterations);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_Stretch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Login(benchmark::State& state) {
  char tmpl[] = "/tmp/vantorelm-account-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = tmpl;
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  fakeservice::FakeService fake;
  fakeservice::FakeAccountService account(fake, fakeservice::FakeAccountSeed{});
  const utils::Logger logger(std::make_shared<Quiet>());
  auto db = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(dir), logger);
  if (!db || db->Migrate()) {
    state.SkipWithError("no library");
    return;
  }
  std::shared_ptr<db::Repo> repo = db::NewRepo(*db, logger);
  std::shared_ptr<api::ApiClient> api = api::NewApiClient(api::NewRestClientWithAuthKey(fake.BaseUrl(), "bench", logger));
  Service service(api, repo, logger);
  for (auto _ : state) {
    if (auto err = service.Login(Bg(), account.Seed().email, account.Seed().password, "", nullptr)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    (void)repo->Clear(Bg());
    state.ResumeTiming();
  }
  (void)repo->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vantorelm::account
