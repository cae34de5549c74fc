/*
 * Tests connection_end, which runs a link's last steps: the shutdown FLAGS sent, the link closed,
 * and the manager's streams cleaned before or after the close as its order says. The fixture's
 * steps only record what they saw, so each case compares the recorded list with what it expects.
 * One case shows that a failing close still leaves no stream open.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "links/connection_end.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
using namespace durid::test;

class ConnectionEnd : public manager_fixture {
protected:
  void SetUp() override { make(); }

  std::vector<std::string> seen;
  connection_end::steps steps(connection_end::order sequence) {
    // The flags step records whether its bytes equal the manager's shutdown flags; the close step
    // records whether streams were still open, which tells which order ran.
    return {[this](byte_view f) { seen.push_back(bytes(f.begin(), f.end()) == mgr->get_shutdown_flags() ? "flags" : "?"); },
            [this] { seen.push_back(mgr->has_open_streams() ? "close, streams open" : "close, streams clean"); },
            sequence};
  }
};

// Every way out runs each step once, in the link's order: the usual path, an exception, and a link
// that sent the FLAGS itself.
TEST_F(ConnectionEnd, RunsEachStepOnceInTheLinksOrderWhicheverWayTheConnectionEnds) {
  using order = connection_end::order;
  struct way {
    const char* name;
    order sequence;
    bool thrown;
    bool flags_taken;
    std::vector<std::string> expected;
  };
  const std::vector<way> ways = {
      {"usual, clean first", order::clean_then_close, false, false, {"flags", "close, streams clean"}},
      {"usual, close first", order::close_then_clean, false, false, {"flags", "close, streams open"}},
      {"thrown, clean first", order::clean_then_close, true, false, {"flags", "close, streams clean"}},
      {"thrown, close first", order::close_then_clean, true, false, {"flags", "close, streams open"}},
      {"flags sent by the link", order::close_then_clean, false, true, {"close, streams open"}},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    seen.clear();
    ASSERT_NE(open("S"), 0u);
    try {
      connection_end end(*mgr, steps(w.sequence));
      if (w.flags_taken) {
        // Taking the flags means the link sends them itself, so the flags step must not run.
        EXPECT_EQ(end.take_flags(), mgr->get_shutdown_flags());
      }
      // With no finish reached, the steps must run when end is destroyed during unwinding.
      if (w.thrown) throw std::runtime_error("a way out nobody wrote an end for");
      end.finish();
      // A second finish must add nothing, which the expected list checks.
      end.finish();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(seen, w.expected);
    EXPECT_FALSE(mgr->has_open_streams());
  }
}

TEST_F(ConnectionEnd, AFailedCloseStillCleansAndGoesOnToTheCaller) {
  for (const auto sequence : {connection_end::order::clean_then_close, connection_end::order::close_then_clean}) {
    ASSERT_NE(open("S"), 0u);
    // The flags step throws too, so finish can only succeed in cleaning if cleaning does not
    // depend on earlier steps succeeding.
    connection_end end(*mgr, {[](byte_view) { throw std::runtime_error("peer gone"); },
                              [] { throw std::runtime_error("close failed"); }, sequence});
    EXPECT_THROW(end.finish(), std::runtime_error);
    EXPECT_FALSE(mgr->has_open_streams());
  }
}
