"""The library, slot and token information that a token run shows first,
compared line by line with what PyKCS11 reads from the same SoftHSM2 token."""
import pytest

from token_util import TOKEN_LABEL, make_job, sign


def version(v):
    return f"{v[0]}.{v[1]}"


def expected_lines(info, slot_index):
    lib, slot, token = info["library"], info["slot"], info["token"]
    return [
        "+++ PKCS#11 interface +++",
        "",
        "Library Info: ",
        "   Manufacturer ID    : " + lib["manufacturerID"],
        "   Library Description: " + lib["libraryDescription"],
        "   Library Version    : " + version(lib["libraryVersion"]),
        "   CryptoKi Version   : " + version(lib["cryptokiVersion"]),
        "   Slots number       : " + str(info["slots"]),
        "",
        "Slot Info:",
        "   Slot index       : " + str(slot_index),
        "   Manufacturer ID  : " + slot["manufacturerID"],
        "   Description      : " + slot["slotDescription"],
        "   Hardware version : " + version(slot["hardwareVersion"]),
        "   Firmware version : " + version(slot["firmwareVersion"]),
        " ",
        "Token Info:",
        "   Manufacturer ID  : " + token["manufacturerID"],
        "   Label            : " + token["label"],
        "   Model            : " + token["model"],
        "   Serial number    : " + token["serialNumber"],
        "   PIN min lenght   : " + str(token["ulMinPinLen"]),
        "   PIN max lenght   : " + str(token["ulMaxPinLen"]),
        "   Hardware version : " + version(token["hardwareVersion"]),
        "   Firmware version : " + version(token["firmwareVersion"]),
    ]


@pytest.mark.parametrize("slot_index", [0, 1])
def test_information_block_matches_the_token(runner, tmp_path, slot_index):
    job = make_job(runner, tmp_path)
    job.token.add_keys("prime256v1", ["01"])
    info = job.token.info(slot_index)
    # Fixed-width fields keep their blank padding.
    assert len(info["slot"]["slotDescription"]) == 64
    assert len(info["token"]["model"]) == 16
    if slot_index == 0:
        assert info["token"]["label"] == TOKEN_LABEL.ljust(32)

    result, _ = sign(runner, job, [1], "prime256v1", "-si", str(slot_index))
    start = result.out.find("+++ PKCS#11 interface +++\n")
    end = result.out.find("\nPublic key search object : \n")
    assert 0 <= start < end, result
    block = result.out[start:end]
    assert block.endswith("\n")
    assert block[:-1].split("\n") == expected_lines(info, slot_index)
    # The token in slot 0 signs; the uninitialised one in slot 1 cannot open a session.
    assert result.rc == (0 if slot_index == 0 else 1), result
