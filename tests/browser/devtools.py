"""Answers a page's login prompts through its DevTools websocket, as a person at the prompt would.

Debian's Selenium 4.8 has no DevTools bindings and WebDriver sees no login prompt, so the test
talks to the page's DevTools target itself: Fetch.enable with handleAuthRequests pauses every
request of the page (each continued at once) and turns every login the browser would ask for
into a Fetch.authRequired event, answered here from a thread of its own while WebDriver drives
the page.
"""
import json
import threading
import urllib.request

import websocket  # Debian's python3-websocket


class LoginPrompts:
    """The page's login prompts. `login` is (user, password) to give, or None to cancel the
    prompt, as a person who closes it (the page then gets the server's 401). `asked` lists the
    URLs a login was asked for."""

    def __init__(self, debugger_address):
        # The driver reports the browser's DevTools address; its page is listed under /json.
        with urllib.request.urlopen(f"http://{debugger_address}/json", timeout=10) as answer:
            pages = [t for t in json.load(answer) if t["type"] == "page"]
        if len(pages) != 1:
            raise RuntimeError(f"expected the driver's one page, found {pages}")
        # Chromium refuses a DevTools client that says where it comes from (an Origin header).
        self.socket = websocket.create_connection(
            pages[0]["webSocketDebuggerUrl"], timeout=30, suppress_origin=True
        )
        self.login = None
        self.asked = []
        self.ids = 0
        self.send("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])
        # Nothing is paused before the answer to Fetch.enable; after it, only the thread reads.
        while json.loads(self.socket.recv()).get("id") != self.ids:
            pass
        self.socket.settimeout(None)  # the thread waits through quiet times between polls
        self.thread = threading.Thread(target=self.answer, daemon=True)
        self.thread.start()

    def send(self, method, **params):
        self.ids += 1
        self.socket.send(json.dumps({"id": self.ids, "method": method, "params": params}))

    def answer(self):
        try:
            while message := self.socket.recv():
                event = json.loads(message)
                params = event.get("params", {})
                if event.get("method") == "Fetch.requestPaused":
                    self.send("Fetch.continueRequest", requestId=params["requestId"])
                elif event.get("method") == "Fetch.authRequired":
                    self.asked.append(params["request"]["url"])
                    login = self.login
                    response = (
                        {"response": "CancelAuth"}
                        if login is None
                        else {"response": "ProvideCredentials", "username": login[0],
                              "password": login[1]}
                    )
                    self.send("Fetch.continueWithAuth", requestId=params["requestId"],
                              authChallengeResponse=response)
        except (websocket.WebSocketException, OSError):
            pass  # closed under it: the test is over or the browser gone

    def close(self):
        self.socket.close()
        self.thread.join(10)
