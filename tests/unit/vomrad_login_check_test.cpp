// vomrad's reading of the three login answer forms and its proof checks.
#include <gtest/gtest.h>

#include "login_check.h"
#include "session/authenticate.h"
#include "util/deploy.h"

using namespace vomra;
using namespace vomra::vomrad;

namespace {

// Three different values, so that a proof read into the wrong field shows. Together they use
// letters, digits, "+" and "/".
const std::string P1 = "AAAAAAAAAAAAAAAAAAAAAA"; // 22 proof characters
const std::string P2 = "bbbbbbbbbbbbbbbbbbbbb+";
const std::string P3 = "0123456789/abcdefghijk";

TEST(VomradLoginCheck, AnswerFormByCode) {
    for (int c : {28, 70, 32, 71})
        EXPECT_EQ(answer_form(c), AnswerForm::Configuration) << c;
    for (int c : {1, 10, 11, 12, 13, 51, 52, 56, 57, 58, 59, 60, 61, 74, 125, 128, 201, 205})
        EXPECT_EQ(answer_form(c), AnswerForm::KeyValidation) << c;
    // Numbers that lie between those of the other forms, such as 14 and 55, read as the standard
    // form, and so does a negative one.
    for (int c : {0, 2, 9, 17, 14, 55, 62, 75, 1000, 1027, -1})
        EXPECT_EQ(answer_form(c), AnswerForm::Standard) << c;
}

TEST(VomradLoginCheck, StandardAnswerFields) {
    // The client id and the marker come from the deployment values, so the expected texts follow
    // whatever is set there.
    const std::string cid = deploy::value(deploy::client_id);
    const std::string marker = deploy::value(deploy::admin_marker);
    // A standard answer is user, password proof, key proof, client id, tag and default-key proof,
    // with one blank between them. A user name may hold blanks itself, as "first last" does, so
    // the fields cannot be found by counting blanks from the left.
    struct Case {
        std::string text;
        std::string user, pw, key, def;
        bool admin;
    } cases[] = {
        {"alice " + P1 + " " + P2 + " " + cid + " dedupstream " + P3, "alice", P1, P2, P3, false},
        // Empty key proofs keep their blanks.
        {"alice " + P1 + "  " + cid + " dedupstream ", "alice", P1, "", "", false},
        {"first last " + P1 + " " + P2 + " " + cid + " dedup" + marker + "stream " + P3, "first last", P1, P2,
         P3, true},
    };
    for (const Case &c : cases) {
        auto a = parse_standard_answer(c.text);
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(a->user, c.user);
        EXPECT_EQ(a->pw_proof, c.pw);
        EXPECT_EQ(a->key_proof, c.key);
        EXPECT_EQ(a->def_proof, c.def);
        EXPECT_EQ(a->client_id, cid);
        EXPECT_EQ(a->admin, c.admin);
        EXPECT_EQ(a->bad_marker, "");
    }
    // Text inside the tag that is not the admin marker does not make the answer unreadable. It is
    // handed on in bad_marker, and check_standard_answer refuses it with a reply of its own.
    auto other = parse_standard_answer("u " + P1 + "  " + cid + " dedupXYZstream ");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->bad_marker, "XYZ");

    // The password proof may not be empty, unlike the two key proofs above.
    for (const std::string &bad : {
             std::string(""),
             "alice " + P1 + " " + P2 + " " + cid + " dedupstream",                 // no default-key field
             " " + P1 + " " + P2 + " " + cid + " dedupstream " + P3,                // no user
             "alice " + P1 + " " + P2 + " " + cid + " streamdedup " + P3,           // tag order
             "alice " + P1.substr(1) + " " + P2 + " " + cid + " dedupstream " + P3, // short proof
             "alice " + P1 + " " + P2 + "! " + cid + " dedupstream " + P3,          // proof alphabet
             "alice  " + P2 + " " + cid + " dedupstream " + P3,                     // empty password proof
         })
        EXPECT_FALSE(parse_standard_answer(bad).has_value()) << bad;
}

TEST(VomradLoginCheck, ConfigurationAndKeyValidationAnswers) {
    const std::string marker = deploy::value(deploy::admin_marker);
    // The user ends at the first blank here. Password and key stay joined in rest, because both
    // may hold blanks and the text alone does not show where one ends.
    auto c = parse_config_answer("alice pass word key text dedupweb.example");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->user, "alice");
    EXPECT_EQ(split_password_and_key(c->rest, "pass word"), "key text");
    // The account's password decides the split: the same rest gives "key text" after "pass word"
    // and "word key text" after "pass".
    EXPECT_EQ(split_password_and_key(c->rest, "pass"), "word key text");
    EXPECT_FALSE(split_password_and_key(c->rest, "pass words").has_value());
    // An empty key is a result and not a refusal, which would be an empty optional.
    EXPECT_EQ(split_password_and_key("pw ", "pw"), "");
    auto admin = parse_config_answer("alice pw  dedup" + marker);
    ASSERT_TRUE(admin.has_value());
    EXPECT_TRUE(admin->admin);
    for (const char *bad : {"", "alice", " pw key dedup", "alice pw key"})
        EXPECT_FALSE(parse_config_answer(bad).has_value()) << bad;

    // The proof follows the tag without a blank, and an admin's marker stands between the two.
    // Other text there, such as the "x" below, refuses the answer. In this form the user may hold
    // blanks.
    auto k = parse_key_validation_answer("alice dedup" + P1);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->user, "alice");
    EXPECT_EQ(k->pw_proof, P1);
    EXPECT_FALSE(k->admin);
    auto ka = parse_key_validation_answer("a b dedup" + marker + P2);
    ASSERT_TRUE(ka.has_value());
    EXPECT_EQ(ka->user, "a b");
    EXPECT_TRUE(ka->admin);
    for (const std::string &bad : {std::string(""), "dedup" + P1, "alice dedup" + P1.substr(2),
                                   "alice dedupx" + P1, "alice dedup" + std::string(22, '!')})
        EXPECT_FALSE(parse_key_validation_answer(bad).has_value()) << bad;
}

TEST(VomradLoginCheck, ProofChecks) {
    const std::string ch = "0123456789abcdef0123456789abcdef";
    Account acc;
    acc.user = "alice";
    acc.password = "pw";
    // The account keeps the proof in both orders of user and key. The last argument of
    // check_standard_answer selects the one to compare: the first for false, the swapped one for
    // true.
    acc.pvt_proof = generate_hash("alice", "key");
    acc.pvt_proof_swapped = generate_hash("key", "alice");
    // User and key are both "alice" here, so the two orders give the same hash and def_proof fits
    // with and without a re-send.
    acc.def_proof = generate_hash("alice", "alice");
    acc.def_proof_swapped = generate_hash("alice", "alice");
    StandardAnswer good;
    good.user = "alice";
    good.pw_proof = generate_hash("pw", ch);
    good.key_proof = acc.pvt_proof;
    good.client_id = deploy::value(deploy::client_id);
    good.def_proof = acc.def_proof;
    // No value means the login is accepted; a refusal carries the reply to send.
    EXPECT_FALSE(check_standard_answer(good, &acc, ch, false).has_value());

    struct Case {
        const char *what;
        // A plain function pointer takes lambdas without captures, so a case cannot use ch or acc
        // from outside. nullptr marks the case that is checked without an account.
        void (*change)(StandardAnswer &);
        bool re_send;
        const char *reply;
    } cases[] = {
        {"unknown user", nullptr, false, k_err_auth},
        {"password proof for another challenge",
         [](StandardAnswer &a) { a.pw_proof = generate_hash("pw", "x"); }, false, k_err_auth},
        {"other key", [](StandardAnswer &a) { a.key_proof = generate_hash("alice", "kez"); }, false,
         k_err_pvt_key},
        {"no key", [](StandardAnswer &a) { a.key_proof.clear(); }, false, k_err_pvt_key_missing},
        {"unswapped proof after re-send", [](StandardAnswer &) {}, true, k_err_pvt_key},
        {"other client", [](StandardAnswer &a) { a.client_id[0] ^= 1; }, false, k_err_client},
        {"other marker", [](StandardAnswer &a) { a.bad_marker = "x"; }, false, k_err_marker},
        {"no default-key proof", [](StandardAnswer &a) { a.def_proof.clear(); }, false, k_err_def_key},
    };
    for (const Case &c : cases) {
        // Starts from the good answer again, so one difference at a time explains the reply.
        StandardAnswer a = good;
        if (c.change) c.change(a);
        auto f = check_standard_answer(a, c.change ? &acc : nullptr, ch, c.re_send);
        ASSERT_TRUE(f.has_value()) << c.what;
        // An unknown user and a wrong password proof share one reply, so the client cannot tell
        // which of the two it was. Wrong and missing keys do get different replies.
        EXPECT_EQ(f->reply, c.reply) << c.what;
    }
    StandardAnswer swapped = good;
    swapped.key_proof = acc.pvt_proof_swapped;
    // The same kind of call with the unswapped proof was refused above, so the order of the hash
    // alone makes the difference.
    EXPECT_FALSE(check_standard_answer(swapped, &acc, ch, true).has_value());
}

} // namespace
