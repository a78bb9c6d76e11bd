// The signing log's tree: the stored-hash layout, tree hashes and inclusion
// proofs for every tree size and leaf up to a few complete levels, against
// RFC 6962's definition computed the plain recursive way.
#include "signing_log.h"

#include "crypto.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Works straight from the leaves in [lo, hi) and never touches the stored hashes, so it is an
// independent reference for treeHash. The range must hold at least one leaf, since an empty one
// has no base case; size zero is checked apart in the test.
QByteArray naiveRoot(const std::vector<QByteArray> &leaves, size_t lo, size_t hi)
{
    // A zero byte goes before a leaf and a one byte before a pair of hashes, so a record can't
    // hash like an inner node.
    if (hi - lo == 1)
        return sha256(QByteArray(1, '\0') + leaves[lo]);
    // Ends at the largest power of two strictly below the leaf count: 5 leaves split 4 and 1,
    // while 4 leaves split 2 and 2.
    size_t k = 1;
    while (k * 2 < hi - lo)
        k *= 2;
    return sha256(QByteArray(1, '\1') + naiveRoot(leaves, lo, lo + k) + naiveRoot(leaves, lo + k, hi));
}

// The number makes each record different, so a hash taken from the wrong leaf changes the root.
std::vector<QByteArray> records(int n)
{
    std::vector<QByteArray> r;
    for (int i = 0; i < n; ++i)
        r.push_back(QByteArray("{\"n\":") + QByteArray::number(i) + "}");
    return r;
}

} // namespace

TEST(SigningLogTree, RootsAndProofsMatchTheRecursiveDefinitionForEverySize)
{
    // 70 leaves go past the complete tree of 64, so lopsided trees on both sides of that size are
    // covered.
    const std::vector<QByteArray> all = records(70);
    const std::vector<QByteArray> stored = signlog::storedHashesOf(all);
    // The hashes of all 70 records serve every smaller size too, which works only while growing
    // the tree leaves earlier positions unchanged. A read past the end gives an empty array
    // instead of indexing outside the vector.
    const signlog::HashReader read = [&](int64_t i) {
        return i < int64_t(stored.size()) ? stored[size_t(i)] : QByteArray();
    };
    EXPECT_EQ(signlog::treeHash(0, read), sha256(QByteArray()));
    for (int64_t size = 1; size <= int64_t(all.size()); ++size) {
        const QByteArray root = naiveRoot(all, 0, size_t(size));
        ASSERT_EQ(signlog::treeHash(size, read), root) << "size " << size;
        EXPECT_EQ(signlog::leavesForHashCount(signlog::storedHashCount(size)), size);
        for (int64_t index = 0; index < size; ++index) {
            std::vector<QByteArray> proof;
            ASSERT_TRUE(signlog::proveLeaf(size, index, read, &proof));
            const QByteArray leaf = signlog::leafHash(all[size_t(index)]);
            ASSERT_EQ(signlog::rootFromInclusion(index, size, leaf, proof), root) << size << " " << index;
            // The proof holds for its own leaf and index only, and only at its full length.
            EXPECT_NE(signlog::rootFromInclusion(index, size, signlog::leafHash("x"), proof), root);
            // A single leaf has an empty proof and no other index to try, so pop_back would have
            // nothing to remove.
            if (size > 1) {
                // The modulo wraps the last leaf to index 0, so the wrong index is still inside
                // the tree.
                EXPECT_NE(signlog::rootFromInclusion((index + 1) % size, size, leaf, proof), root);
                proof.pop_back();
                EXPECT_NE(signlog::rootFromInclusion(index, size, leaf, proof), root);
            }
        }
    }
}

TEST(SigningLogTree, StoredHashesFollowGoSumdbsLayout)
{
    // Level 0's n-th hash at n + n/2 + n/4 + ..., level L's right after level L+1's 2n+1-th.
    struct Case {
        int level;
        int64_t n;
        int64_t index;
    };
    // These are positions 0 to 7 in order. Level 0's hash 3 is at 3 + 1 = 4, and level 1's hash 1,
    // which it completes, follows at 5; that in turn completes level 2's hash 0 at 6.
    for (const Case &c : {Case{0, 0, 0}, Case{0, 1, 1}, Case{1, 0, 2}, Case{0, 2, 3}, Case{0, 3, 4}, Case{1, 1, 5},
                          Case{2, 0, 6}, Case{0, 4, 7}})
        EXPECT_EQ(signlog::storedHashIndex(c.level, c.n), c.index) << c.level << " " << c.n;
    EXPECT_EQ(signlog::storedHashCount(0), 0);
    EXPECT_EQ(signlog::storedHashCount(1), 1);
    EXPECT_EQ(signlog::storedHashCount(2), 3);
    // Four leaves store 4 + 2 + 1 = 7 hashes. A fifth completes no pair, so it adds only its own.
    EXPECT_EQ(signlog::storedHashCount(4), 7);
    EXPECT_EQ(signlog::storedHashCount(5), 8);
    // A hash count between two trees' counts is the smaller tree (a torn write).
    EXPECT_EQ(signlog::leavesForHashCount(6), 3);
}

TEST(SigningLogNote, CheckpointsRoundTripAndRefuseBentForms)
{
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY *raw = nullptr;
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &raw) == 1);
    ossl::PKey key(raw);
    const QString origin = QStringLiteral("example.com/log");
    const QByteArray root = sha256(QByteArray("r"));
    const QByteArray text = signlog::signCheckpoint(signlog::checkpointBody(origin, 12, root), origin, key.get());
    signlog::VerifierKey vkey;
    QString why;
    // The key goes through its text form and back, so the signature is checked below with what a
    // reader of that text would hold.
    ASSERT_TRUE(signlog::parseVerifierKey(signlog::verifierKeyText(origin, signlog::ed25519PublicKey(key.get())),
                                          &vkey, &why))
        << why.toStdString();
    signlog::Checkpoint c;
    ASSERT_TRUE(signlog::parseCheckpoint(text, &c, &why)) << why.toStdString();
    EXPECT_EQ(c.size, 12);
    EXPECT_EQ(c.root, root);
    EXPECT_TRUE(signlog::checkCheckpointSignature(c, vkey, &why)) << why.toStdString();

    struct Bent {
        const char *name;
        QByteArray text;
    };
    const QByteArray body = signlog::checkpointBody(origin, 12, root);
    // Cutting at the body's length relies on the signed text starting with the body unchanged.
    const QByteArray signature = text.mid(body.size());
    // Each replace works on a copy, because QByteArray edits in place and the later cases need the
    // intact text. The line breaks around 12 tie the match to the whole size line. AAAA is valid
    // base64 but decodes to 3 bytes, not the 32 of a SHA-256 root.
    for (const Bent &b : {Bent{"no signature", body},
                          Bent{"leading zero size", QByteArray(text).replace("\n12\n", "\n012\n")},
                          Bent{"negative size", QByteArray(text).replace("\n12\n", "\n-12\n")},
                          Bent{"short root", origin.toUtf8() + "\n12\nAAAA\n" + signature},
                          Bent{"no final line break", text.left(text.size() - 1)},
                          Bent{"control byte", QByteArray(text).replace("example", "exam\x01le")},
                          Bent{"plain dash", QByteArray(text).replace("\xe2\x80\x94", "-")}}) {
        signlog::Checkpoint bent;
        EXPECT_FALSE(signlog::parseCheckpoint(b.text, &bent, &why)) << b.name;
    }
    // A changed size under the same signature parses but does not verify.
    signlog::Checkpoint changed;
    ASSERT_TRUE(signlog::parseCheckpoint(QByteArray(text).replace("\n12\n", "\n13\n"), &changed, &why));
    EXPECT_FALSE(signlog::checkCheckpointSignature(changed, vkey, &why));
}
