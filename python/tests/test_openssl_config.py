"""The module hashes values with its own copy of libcrypto: the machine's
OpenSSL configuration, written for the system's OpenSSL, must not change what
that copy can do."""

import os
import subprocess
import sys
import textwrap

import pytest

# A configuration that activates the base provider only. An OpenSSL that
# reads it loads no default provider, so it has no SHA-256 at all.
BASE_PROVIDER_ONLY = textwrap.dedent(
    """\
    openssl_conf = openssl_init

    [openssl_init]
    providers = provider_sect

    [provider_sect]
    base = base_sect

    [base_sect]
    activate = 1
    """
)

# Hashes through a put and a dedup hit, then reads the value back.
PROGRAM = textwrap.dedent(
    """\
    import sys
    import vellamor

    with vellamor.open(sys.argv[1]) as store:
        store.put("a", "same value")
        store.put("b", "same value")
        print(store.get("b", decode=True), store.count_unique_values())
    """
)


@pytest.mark.parametrize(
    "config",
    [
        pytest.param(BASE_PROVIDER_ONLY, id="base provider only"),
        pytest.param("this is not [ an OpenSSL configuration\n", id="unparsable"),
    ],
)
def test_system_openssl_configuration_is_not_read(tmp_path, config):
    config_path = tmp_path / "openssl.cnf"
    config_path.write_text(config)
    env = dict(os.environ, OPENSSL_CONF=str(config_path))
    result = subprocess.run(
        [sys.executable, "-c", PROGRAM, str(tmp_path / "db")],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["same", "value", "1"]
