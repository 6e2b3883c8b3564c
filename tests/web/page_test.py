#!/usr/bin/env python3
"""The web page at GET / in a real browser (headless Chromium through Selenium).

A real ravlen API runs against the test servers of scripts/test-servers.sh (connection details from
`eval "$(bash scripts/test-servers.sh env)"`), with transfers that run, complete, fail and are
cancelled, and the page must show each as the API does. Then a server with -api-token-file: the
page must show nothing but its token prompt until the token is entered, and ask again once the
server stops taking it.

    python3 tests/web/page_test.py --ravlen build/web/src/ravlen [--screenshot docs/web-page.png]

--screenshot also saves a picture of the page while it shows a running, a complete and a failed
transfer (the README's docs/web-page.png).

Every wait is an explicit wait for what the page shows; nothing asserts how long anything takes.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None

# Long enough for a slow machine; each wait ends as soon as its condition holds.
WAIT_SECONDS = 60
# A cancelled transfer ends once its reader has filled its current pipe file, after its loads have
# been rolled back.
CANCEL_WAIT_SECONDS = 150

RUN = f"web_{os.getpid()}"


def require_env(name):
    value = os.environ.get(name, "")
    if not value:
        raise RuntimeError(f"{name} is not set: run `bash scripts/test-servers.sh start` and "
                           f"`eval \"$(bash scripts/test-servers.sh env)\"` first")
    return value


def psql(*statements):
    command = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", require_env("RAVLEN_TEST_PG_URI")]
    for statement in statements:
        command += ["-c", statement]
    # Notices ("does not exist, skipping") are no news to a test.
    env = {**os.environ, "PGOPTIONS": "-c client_min_messages=warning"}
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)


def mariadb(statement):
    # user:password@tcp(host:port)/database?options
    match = re.fullmatch(r"([^:@]*):([^@]*)@tcp\(([^:)]*):(\d+)\)/([^?]*)(\?.*)?", require_env("RAVLEN_TEST_MYSQL_DSN"))
    if not match:
        raise RuntimeError("RAVLEN_TEST_MYSQL_DSN is not user:password@tcp(host:port)/database")
    user, password, host, port, database = match.group(1, 2, 3, 4, 5)
    subprocess.run(["mariadb", "--no-defaults", "-h", host, "-P", port, "-u", user, database, "-e", statement],
                   check=True, env={**os.environ, "MYSQL_PWD": password}, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Api:
    """A ravlen API process on loopback, stopped (and its running transfers cancelled) by stop()."""

    def __init__(self, workdir, token_file=None, port=None):
        self.workdir = workdir
        self.token = None
        self.port = port or free_port()
        self.log_path = os.path.join(workdir, f"ravlen-{self.port}-{time.monotonic_ns()}.log")
        command = [ARGS.ravlen, "-port", str(self.port), "-listen-address", "127.0.0.1"]
        if token_file:
            command += ["-api-token-file", token_file]
            with open(token_file, encoding="utf-8") as file:
                self.token = file.read().rstrip("\n")
        self.log = open(self.log_path, "w", encoding="utf-8")
        # The transfers' folders go under the test's own folder, which is removed at the end, and so
        # does any state the server keeps between runs: each server starts with its own, empty.
        state_home = tempfile.mkdtemp(prefix="state-", dir=workdir)
        env = {**os.environ, "TMPDIR": workdir, "XDG_STATE_HOME": state_home}
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.base = f"http://127.0.0.1:{self.port}"
        self._wait_until_serving()

    def _wait_until_serving(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"ravlen ended with status {self.process.returncode}:\n{self.log_text()}")
            try:
                if self.request("GET", "/healthcheck")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"ravlen did not answer on port {self.port}:\n{self.log_text()}")

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, encoding="utf-8", errors="replace") as file:
            return file.read()[-4000:]

    def request(self, method, path, body=None, token=None, raw=False):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        token = token if token is not None else self.token
        if token:
            request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
                status, headers, text = answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            status, headers, text = error.code, error.headers, error.read()
        if raw:
            return status, headers, text
        return status, (json.loads(text) if text else None)

    def create(self, definition):
        status, body = self.request("POST", "/transfers/create", [definition])
        if status != 201:
            raise AssertionError(f"create answered {status}: {body}")
        (transfer_id,) = body["transfers"].keys()
        return transfer_id

    def transfer(self, transfer_id):
        status, body = self.request("GET", f"/transfers/show/{transfer_id}")
        if status != 200:
            raise AssertionError(f"show answered {status}: {body}")
        return body["transfer"]

    def wait_until_ended(self, transfer_id):
        deadline = time.monotonic() + CANCEL_WAIT_SECONDS
        while self.transfer(transfer_id)["status"] in ("queued", "running"):
            if time.monotonic() > deadline:
                raise AssertionError(f"transfer {transfer_id} still runs")
            time.sleep(0.2)

    def stop(self):
        if self.process.poll() is None:
            # SIGTERM stops the server and cancels its running transfers, which end their sessions.
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def connection(kind):
    if kind == "postgresql":
        return {"name": "pg", "type": "postgresql", "connection-string": require_env("RAVLEN_TEST_PG_URI"),
                "schema": "public"}
    return {"name": "my", "type": "mysql", "connection-string": require_env("RAVLEN_TEST_MYSQL_DSN")}


def definition(name, source, target_kind, target_table, source_table=None, source_query=None):
    source_info = {"source-connection": connection(source)}
    if source_query is not None:
        source_info["source-connection"].pop("schema", None)
        source_info["source-query"] = source_query
    else:
        source_info["source-table"] = source_table
    target_connection = connection(target_kind)
    return {"name": name, "source-info": source_info,
            "target-info": {"target-connection": target_connection, "target-table": target_table,
                            "target-table-drop-if-exists": True, "target-table-create-if-not-exists": True}}


def start_browser(workdir):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    # As root Chromium runs only without its sandbox; /dev/shm is small in containers.
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1360,800",
                     "--lang=en-US"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    # Chromium keeps crash reports and settings under the home folder whatever its profile: it gets
    # one of its own in the test's folder.
    home = os.path.join(workdir, "browser-home")
    os.makedirs(home, exist_ok=True)
    env = {**os.environ, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache")}
    return webdriver.Chrome(service=Service(driver_path, env=env), options=options)


def save_screenshot(driver, path):
    """The whole page, as tall as its content, with the moving bar in motion."""
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
        {"name": "prefers-reduced-motion", "value": "no-preference"},
        {"name": "prefers-color-scheme", "value": "light"}]})
    height = driver.execute_script("return Math.ceil(document.querySelector('main').getBoundingClientRect().bottom)")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1360, "height": height, "deviceScaleFactor": 1, "mobile": False})
    driver.save_screenshot(path)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def wait_for(driver, condition, message, seconds=WAIT_SECONDS):
    """Waits until condition(driver) is truthy and returns it; elements replaced meanwhile retry."""
    def attempt(d):
        try:
            return condition(d)
        except StaleElementReferenceException:
            return False
    return WebDriverWait(driver, seconds, poll_frequency=0.2).until(attempt, message)


def row(driver, transfer_id):
    found = driver.find_elements(By.CSS_SELECTOR, f'tbody.transfer[data-id="{transfer_id}"]')
    return found[0] if found else None


def cell_text(driver, transfer_id, selector):
    found = row(driver, transfer_id)
    if found is None:
        return None
    return found.find_element(By.CSS_SELECTOR, selector).get_attribute("textContent")


def status_of(driver, transfer_id):
    return cell_text(driver, transfer_id, ".status")


def rows_read(driver, transfer_id):
    text = cell_text(driver, transfer_id, ".rows-read")
    return int(re.sub(r"[^0-9]", "", text)) if text else None


def bar_of(driver, transfer_id):
    return row(driver, transfer_id).find_element(By.CSS_SELECTOR, "[role=progressbar]")


def console_policy_violations(driver):
    try:
        entries = driver.get_log("browser")
    except Exception:  # a driver without the log extension: the policy's effects are checked anyway
        return []
    return [entry["message"] for entry in entries
            if "Content Security Policy" in entry["message"] or "Refused to" in entry["message"]]


class WebPageTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="ravlen-web-")
        self.apis = []
        self.driver = None
        self.pg_tables = []
        self.mysql_tables = []

    def tearDown(self):
        try:
            if self.driver is not None:
                self.driver.quit()
        finally:
            try:
                for api in self.apis:
                    api.stop()
                    if self._outcome_failed():
                        sys.stderr.write(f"--- ravlen log (port {api.port}) ---\n{api.log_text()}\n")
            finally:
                if self.pg_tables:
                    psql(*[f"DROP TABLE IF EXISTS public.{table}" for table in self.pg_tables])
                for table in self.mysql_tables:
                    mariadb(f"DROP TABLE IF EXISTS {table}")
                shutil.rmtree(self.workdir, ignore_errors=True)

    def _outcome_failed(self):
        result = getattr(self._outcome, "result", None)
        errors = getattr(result, "errors", []) + getattr(result, "failures", [])
        return any(test is self for test, _ in errors)

    def start_api(self, **kwargs):
        api = Api(self.workdir, **kwargs)
        self.apis.append(api)
        return api

    def open_page(self, api):
        if self.driver is None:
            self.driver = start_browser(self.workdir)
        self.driver.get(api.base + "/")

    def test_page_is_served_self_contained_with_a_strict_policy(self):
        api = self.start_api()
        status, headers, body = api.request("GET", "/", raw=True)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(headers["Cache-Control"], "no-store")
        page = body.decode("utf-8")
        policy = headers["Content-Security-Policy"]
        directives = {part.split()[0]: part.split()[1:] for part in policy.split(";") if part.strip()}
        self.assertEqual(directives["default-src"], ["'none'"])
        self.assertEqual(directives["connect-src"], ["'self'"])
        # The one script and style element, named by their hashes: nothing else may run or style.
        for element in ("script", "style"):
            self.assertEqual(page.count(f"<{element}"), 1, element)
            texts = re.findall(rf"<{element}>(.*?)</{element}>", page, re.S)
            self.assertEqual(len(texts), 1, element)
            digest = base64.b64encode(hashlib.sha256(texts[0].encode("utf-8")).digest()).decode()
            self.assertEqual(directives[f"{element}-src"], [f"'sha256-{digest}'"], element)
        # Nothing is loaded from anywhere: no element names a source, a link or a form's target, and
        # neither the style nor the script names another place.
        markup = re.sub(r"<script>.*?</script>", "", page, flags=re.S)
        self.assertIsNone(re.search(r"\b(src|href|srcset|action|formaction|data)\s*=", markup, re.I))
        self.assertNotIn("@import", page)
        self.assertNotIn("url(", page)
        self.assertIsNone(re.search(r"(?i)\b(https?|wss?|ftp):", page))
        self.assertIsNone(re.search(r"['\"`]//", page))

    def test_lists_running_complete_and_failed_transfers_and_cancels(self):
        api = self.start_api()
        orders, events, customers = f"{RUN}_orders", f"{RUN}_events", f"{RUN}_customers"
        self.pg_tables += [orders, customers, f"{customers}_copy"]
        self.mysql_tables += [orders, events, f"{RUN}_missing"]
        # A table with an estimate whose reads a row-level security policy slows down (a pause per
        # thousand rows), so that it runs for minutes with a percentage and a time left. A cancel
        # takes effect once the reader has filled its current pipe file (10 MB), so the rows are
        # wide enough for that to take seconds rather than minutes.
        psql(f"CREATE TABLE public.{orders} AS SELECT i AS id, repeat(md5(i::text), 3) AS item "
             f"FROM generate_series(1, 900000) i",
             f"ANALYZE public.{orders}",
             f"ALTER TABLE public.{orders} ENABLE ROW LEVEL SECURITY",
             f"ALTER TABLE public.{orders} FORCE ROW LEVEL SECURITY",
             f"CREATE POLICY slow_reads ON public.{orders} USING (id % 1000 <> 0 OR pg_sleep(0.2)::text = '')",
             f"CREATE TABLE public.{customers} AS SELECT i AS id, 'customer ' || i AS name FROM generate_series(1, 1000) i")
        # A query has no estimate: the page shows a moving bar. generate_series in the select list
        # streams its rows instead of building them all first.
        slow_query = ("SELECT g.i AS id, repeat(md5(g.i::text), 3) AS payload "
                      "FROM (SELECT generate_series(1, 50000000) AS i) g WHERE g.i % 1000 <> 0 OR pg_sleep(0.05)::text = ''")

        complete_id = api.create(definition("customers to postgresql", "postgresql", "postgresql",
                                            f"{customers}_copy", source_table=customers))
        failed_id = api.create(definition("a table that is not there", "postgresql", "mysql", f"{RUN}_missing",
                                          source_table=f"{RUN}_missing"))
        orders_id = api.create(definition("orders to mysql", "postgresql", "mysql", orders, source_table=orders))
        events_id = api.create(definition("events to mysql", "postgresql", "mysql", events, source_query=slow_query))

        self.open_page(api)
        driver = self.driver
        wait_for(driver, lambda d: status_of(d, complete_id) == "complete", "the complete transfer")
        wait_for(driver, lambda d: status_of(d, failed_id) == "error", "the failed transfer")
        failure = api.transfer(failed_id)["error"]
        self.assertIn(f"{RUN}_missing", failure)
        wait_for(driver, lambda d: cell_text(d, failed_id, ".reason") == failure, "the failure's reason")
        wait_for(driver, lambda d: status_of(d, orders_id) == "running" and bar_of(d, orders_id).get_attribute(
            "aria-valuenow") is not None, "the table's transfer running with a percentage")
        wait_for(driver, lambda d: status_of(d, events_id) == "running" and (rows_read(d, events_id) or 0) > 0,
                 "the query's transfer running")

        # What each row says, against what the API says.
        self.assertEqual(cell_text(driver, orders_id, ".name"), "orders to mysql")
        self.assertEqual(cell_text(driver, orders_id, ".types"), "postgresql \u2192 mysql")
        self.assertEqual(cell_text(driver, orders_id, ".tables"), f"public.{orders} \u2192 {orders}")
        self.assertEqual(cell_text(driver, events_id, ".tables"), f"query \u2192 {events}")
        self.assertEqual(cell_text(driver, complete_id, ".types"), "postgresql \u2192 postgresql")
        self.assertEqual(rows_read(driver, complete_id), 1000)
        self.assertEqual(bar_of(driver, complete_id).get_attribute("aria-valuenow"), "100")
        self.assertIn("indeterminate", bar_of(driver, events_id).get_attribute("class"))
        self.assertIsNone(bar_of(driver, events_id).get_attribute("aria-valuenow"))
        self.assertRegex(cell_text(driver, orders_id, ".time-left"), r"^~\d")
        self.assertTrue(row(driver, orders_id).find_element(By.CSS_SELECTOR, "button.cancel").is_displayed())
        self.assertFalse(row(driver, complete_id).find_element(By.CSS_SELECTOR, "button.cancel").is_displayed())
        self.assertFalse(row(driver, failed_id).find_element(By.CSS_SELECTOR, "button.cancel").is_displayed())
        # Newest first.
        shown = [body.get_attribute("data-id") for body in driver.find_elements(By.CSS_SELECTOR, "tbody.transfer")]
        self.assertEqual(shown, [events_id, orders_id, failed_id, complete_id])

        if ARGS.screenshot:
            # Once the bar has visibly grown, for the picture's sake.
            wait_for(driver, lambda d: float(bar_of(d, orders_id).get_attribute("aria-valuenow")) >= 3, "a wider bar")
            save_screenshot(driver, ARGS.screenshot)

        # The figures move between two looks.
        first_rows = rows_read(driver, orders_id)
        first_percent = float(bar_of(driver, orders_id).get_attribute("aria-valuenow"))
        wait_for(driver, lambda d: rows_read(d, orders_id) > first_rows, "the rows read to grow")
        wait_for(driver, lambda d: float(bar_of(d, orders_id).get_attribute("aria-valuenow")) > first_percent,
                 "the bar to grow")

        # A refused cancel shows the API's reason. The page is kept from seeing the list while the
        # query's transfer is cancelled behind its back, so that it still offers Cancel.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/transfers/list*"]})
        status, answer = api.request("PATCH", f"/transfers/cancel/{events_id}")
        self.assertIn(status, (200, 202), answer)
        api.wait_until_ended(events_id)
        self.assertEqual(api.transfer(events_id)["status"], "cancelled")
        row(driver, events_id).find_element(By.CSS_SELECTOR, "button.cancel").click()
        wait_for(driver, lambda d: cell_text(d, events_id, ".note")
                 == "Cancel refused: cannot cancel transfer with status of cancelled", "the refusal")
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        wait_for(driver, lambda d: status_of(d, events_id) == "cancelled", "the list again")
        self.assertEqual(cell_text(driver, events_id, ".note"),
                         "Cancel refused: cannot cancel transfer with status of cancelled")
        self.assertFalse(row(driver, events_id).find_element(By.CSS_SELECTOR, "button.cancel").is_displayed())

        # The page's own Cancel.
        row(driver, orders_id).find_element(By.CSS_SELECTOR, "button.cancel").click()
        wait_for(driver, lambda d: status_of(d, orders_id) == "cancelled", "the cancel", CANCEL_WAIT_SECONDS)
        self.assertEqual(api.transfer(orders_id)["status"], "cancelled")
        self.assertEqual(cell_text(driver, orders_id, ".note"), "")

        self.assertEqual(console_policy_violations(driver), [])
        # Nothing but the page's own origin was asked for anything.
        resources = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(all(name.startswith(api.base + "/") for name in resources), resources)

    def test_asks_for_the_token_and_shows_nothing_without_it(self):
        token_file = os.path.join(self.workdir, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as file:
            file.write("first-T0ken-" + base64.urlsafe_b64encode(os.urandom(12)).decode() + "\n")
        api = self.start_api(token_file=token_file)
        self.pg_tables.append(f"{RUN}_token_copy")
        secret_name = f"{RUN} behind the token"
        failed_id = api.create(definition(secret_name, "postgresql", "postgresql", f"{RUN}_token_copy",
                                          source_table=f"{RUN}_token_missing"))
        # The page itself comes without the token; the list does not.
        self.assertEqual(api.request("GET", "/", raw=True, token="")[0], 200)
        self.assertEqual(api.request("GET", "/transfers/list", token="")[0], 401)

        self.open_page(api)
        driver = self.driver
        prompt = wait_for(driver, lambda d: d.find_element(By.ID, "prompt") if d.find_element(
            By.ID, "prompt").is_displayed() else None, "the token prompt")
        self.assertFalse(driver.find_element(By.ID, "view").is_displayed())
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "tbody.transfer"), [])
        self.assertNotIn(secret_name, driver.page_source)
        self.assertEqual(prompt.find_element(By.ID, "token-input").get_attribute("type"), "password")

        # A wrong token brings the prompt back, saying so.
        prompt.find_element(By.ID, "token-input").send_keys("not-the-token")
        prompt.find_element(By.ID, "token-submit").click()
        wait_for(driver, lambda d: d.find_element(By.ID, "token-note").is_displayed(), "the refusal")
        self.assertTrue(driver.find_element(By.ID, "prompt").is_displayed())
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "tbody.transfer"), [])

        driver.find_element(By.ID, "token-input").send_keys(api.token)
        driver.find_element(By.ID, "token-submit").click()
        wait_for(driver, lambda d: cell_text(d, failed_id, ".name") == secret_name, "the list")
        self.assertFalse(driver.find_element(By.ID, "prompt").is_displayed())
        self.assertEqual(driver.execute_script("return sessionStorage.getItem('ravlen-api-token')"), api.token)
        # A reload keeps the token for the tab's life.
        driver.refresh()
        wait_for(driver, lambda d: cell_text(d, failed_id, ".name") == secret_name, "the list after a reload")

        # The server restarted with another token: the page's next call is refused, and it asks again.
        api.stop()
        with open(token_file, "w", encoding="utf-8") as file:
            file.write("second-T0ken-" + base64.urlsafe_b64encode(os.urandom(12)).decode())
        api = self.start_api(token_file=token_file, port=api.port)
        wait_for(driver, lambda d: d.find_element(By.ID, "prompt").is_displayed(), "the prompt again")
        self.assertFalse(driver.find_element(By.ID, "view").is_displayed())
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "tbody.transfer"), [])
        self.assertIsNone(driver.execute_script("return sessionStorage.getItem('ravlen-api-token')"))
        self.assertEqual(console_policy_violations(driver), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ravlen", required=True, help="the ravlen binary")
    parser.add_argument("--screenshot", help="save a picture of the page with transfers here")
    ARGS, rest = parser.parse_known_args()
    ARGS.ravlen = os.path.abspath(ARGS.ravlen)
    if ARGS.screenshot:
        ARGS.screenshot = os.path.abspath(ARGS.screenshot)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
