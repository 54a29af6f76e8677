// The exports called in-process: the frame around every call and the object's end.
#include "FerrowConfig/api/exports.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// One installer call: string size 64, its own stack.
class Call {
public:
    // Frees whatever a test leaves on the stack. A called export takes its arguments off through
    // &top_, so top_ is read anew on each round.
    ~Call() {
        while (top_ != nullptr) pop();
    }
    Call& push(const std::u16string& text) {
        // Room for 64 UTF-16 units of 2 bytes and an 8-byte link, 136 bytes in all. calloc zeroes
        // the node, so a text cut to 63 units stays terminated.
        auto* node = static_cast<_stack_t*>(std::calloc(1, 64 * 2 + 8));
        text.copy(node->text, std::min<std::size_t>(text.size(), 63));
        node->next = top_;
        top_ = node;
        return *this;
    }
    int run(installer_export_fn* fn) {
        // 5 is a value no test expects, so a 0 or 1 read back proves that the call itself wrote
        // the flag.
        flags_.exec_error = 5;
        fn(nullptr, 64, variables_, &top_, &extra_);
        return flags_.exec_error;
    }
    std::u16string pop() {
        // Needs a non-empty stack. The text is copied out before its node is freed.
        _stack_t* node = top_;
        std::u16string text(node->text);
        top_ = node->next;
        std::free(node);
        return text;
    }
    bool empty() const { return top_ == nullptr; }

private:
    char16_t variables_[64 * INSTALLER_USER_VARIABLES] = {};
    _stack_t* top_ = nullptr;
    exec_flags_t flags_{};
    extra_parameters extra_{&flags_, nullptr, nullptr, nullptr};
};

TEST(Exports, UnloadDestroysTheObjectOnce) {
    quarn::conf::globalDoc().loadJson(nullptr);
    Call call;
    EXPECT_EQ(call.push(u"/nonexistent-folder/config.json").run(&Load), 0);
    ASSERT_NE(edge::api::objectSlot().get(), nullptr);
    EXPECT_EQ(quarn::Quarn::LibApp::running(), edge::api::objectSlot().get());

    edge::api::unloadPlugin();
    EXPECT_EQ(edge::api::objectSlot().get(), nullptr);
    EXPECT_EQ(quarn::Quarn::LibApp::running(), nullptr);
    edge::api::unloadPlugin();

    // With the object gone, Get still takes its argument and pushes an empty text beside error 1,
    // so the caller's pop stays matched.
    EXPECT_EQ(call.push(u"net.port").run(&Get), 1);
    EXPECT_EQ(call.pop(), u"");
    EXPECT_TRUE(call.empty());
}

TEST(Exports, ErrorFlagFollowsTheLastCall) {
    quarn::conf::globalDoc().loadJson(nullptr);
    Call call;
    EXPECT_EQ(call.push(u"/nonexistent-folder/config.json").run(&Load), 0);
    EXPECT_EQ(call.push(u"net.prot").run(&Get), 1);
    EXPECT_EQ(call.pop(), u"");
    // The failure before this call must not linger: the flag goes back to 0. The document is
    // empty, so 443 is the default.
    EXPECT_EQ(call.push(u"net.port").run(&Get), 0);
    EXPECT_EQ(call.pop(), u"443");
    EXPECT_EQ(call.run(&Delete), 1); // nothing to pop
    EXPECT_EQ(call.push(u"net").run(&Delete), 0);
    edge::api::unloadPlugin();
}

} // namespace
