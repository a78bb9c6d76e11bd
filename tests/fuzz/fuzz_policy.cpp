// libFuzzer target: the policy reader, TOML text to rules, and the checks of
// an image's facts by them. Beyond the sanitizers' own checks it traps when
// the reader accepts a rule outside its range or refuses without saying
// where, or when a check is made that no rule asked for.
#include "crypto.h"
#include "policy.h"

#include <cstddef>
#include <cstdint>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

template <typename T>
void requireLine(const policy::Rule<T> &rule)
{
    require(!rule.given() || rule.line >= 1);
}

void checkRules(const policy::Rules &r)
{
    requireLine(r.mustBeSigned);
    requireLine(r.headerVersion);
    requireLine(r.algorithm);
    requireLine(r.anchors);
    requireLine(r.revokedPositions);
    requireLine(r.revokedKeys);
    requireLine(r.minImageVersion);
    requireLine(r.loadAddress);
    requireLine(r.entryPoint);
    requireLine(r.encrypted);
    requireLine(r.maxSize);
    requireLine(r.requireLog);
    requireLine(r.logVerifierKeys);
    if (r.headerVersion.given())
        require(*r.headerVersion.value == 1 || *r.headerVersion.value == 2);
    if (r.algorithm.given())
        require(*r.algorithm.value == kAlgorithmP256 || *r.algorithm.value == kAlgorithmBrainpool);
    for (const policy::Rule<policy::Range> *range : {&r.loadAddress, &r.entryPoint}) {
        if (range->given())
            require(range->value->first <= range->value->last);
    }
    if (r.revokedPositions.given()) {
        for (uint32_t p : *r.revokedPositions.value)
            require(p < 8);
    }
    if (r.revokedKeys.given()) {
        for (const QByteArray &hash : *r.revokedKeys.value)
            require(hash.size() == 32);
    }
    if (r.anchors.given()) {
        for (const policy::AnchorRef &a : *r.anchors.value)
            require(a.line >= 1 && (a.value.size() == 32) != !a.path.isEmpty());
    }
}

// Facts taken from the input's first bytes, so that the checks see every mix
// of known and unknown facts.
policy::ImageFacts factsFrom(const uint8_t *data, size_t size)
{
    uint32_t word[8] = {};
    for (size_t i = 0; i < sizeof word && i < size; ++i)
        reinterpret_cast<uint8_t *>(word)[i] = data[i];
    const uint32_t known = word[0];
    policy::ImageFacts f;
    const auto maybe = [known](int bit, uint32_t value) {
        return (known >> bit) & 1u ? std::optional<uint32_t>(value) : std::nullopt;
    };
    f.typeCode = maybe(0, word[1] & 0x3F);
    f.headerVersion = maybe(1, 1 + (word[1] >> 8 & 1));
    if ((known >> 2) & 1u)
        f.isSigned = (word[1] >> 9 & 1) != 0;
    f.algorithm = maybe(3, 1 + (word[1] >> 10 & 1));
    f.keyIndex = maybe(4, word[1] >> 11 & 7);
    f.imageVersion = maybe(5, word[2]);
    f.loadAddress = maybe(6, word[3]);
    f.entryPoint = maybe(7, word[4]);
    if ((known >> 8) & 1u)
        f.encrypted = (word[1] >> 14 & 1) != 0;
    f.size = maybe(9, word[5]);
    if ((known >> 10) & 1u)
        f.anchorValues = QVector<QByteArray>{QByteArray(32, static_cast<char>(word[6]))};
    if ((known >> 11) & 1u)
        f.keyHash = QByteArray(32, static_cast<char>(word[7]));
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > static_cast<size_t>(policy::kMaxPolicySize))
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const policy::ReadResult result =
        policy::parsePolicy(text, QStringLiteral("policy.toml"), QStringLiteral("/fuzz"));
    if (!result.ok()) {
        for (const policy::Problem &p : result.problems)
            require(p.line >= 1 && p.column >= 1 && !p.message.isEmpty() && !p.unreadable);
        return 0;
    }
    const policy::Policy &rules = result.policy;
    require(rules.sha256.size() == 32);
    checkRules(rules.defaults);
    for (const auto &entry : rules.types) {
        require(policy::binaryTypeCode(entry.first) == entry.second.code && entry.second.line >= 1);
        checkRules(entry.second.rules);
    }
    // Nothing known, nothing checked; any facts: only checks named for a rule.
    require(policy::checkImage(rules, policy::ImageFacts()).empty());
    const policy::LogOutcome log {true, (size & 1) != 0, "fuzz"};
    for (const imagecheck::Check &c : policy::checkImage(rules, factsFrom(data, size), &log)) {
        require(c.name.rfind("policy ", 0) == 0 && !c.detail.empty());
        require(c.verdict != imagecheck::Verdict::NotApplicable);
    }
    return 0;
}
