#pragma once
// The two backtest catalogue endpoints of a FakeRails, served from two record lists:
// "/api/cmd_ar_query_backtest" (regular) and "/api/cmd_ar_query_deployed_backtest" (deployed).
// A page request carries `page` (0-based) and `page_size`; the answer is
// {"status":0,"backtests":[…]} with that slice of the records that pass the name filter. The
// filter (`name`) is the server's: a case-insensitive glob on each record's derived name, '*' any
// run and '?' one character, a term without wildcards matching as a substring. A request with `id`
// answers the records whose "id" is that number, whatever the page.
//
//   FakeBacktestCatalog catalog(rails);
//   catalog.set(FakeBacktestCatalog::Scope::Regular, {{"alpha", R"({"id":1})"_json}});
//   catalog.fail_page(FakeBacktestCatalog::Scope::Regular, 2, 2);  // page 2 fails twice, then serves

#include "fakes/fake_rails.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fakes {

class FakeBacktestCatalog {
public:
    enum class Scope { Regular, Deployed };
    struct Record {
        std::string name;  // the derived name the filter matches
        nlohmann::ordered_json json;
        // A record that changes: written afresh from this at every request (`json` still gives
        // its "id"). Called under the catalogue's lock; it must not call back into the catalogue.
        std::function<nlohmann::ordered_json()> live{};
    };

    // Installs both routes on `rails`; they stay valid after this object is gone.
    explicit FakeBacktestCatalog(FakeRails& rails);

    void set(Scope scope, const std::vector<Record>& records);
    // The next `times` requests for that page answer HTTP 500 with a JSON error.
    void fail_page(Scope scope, std::uint32_t page, unsigned times);

    static bool name_matches(std::string_view pattern, std::string_view name);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qel::fakes
