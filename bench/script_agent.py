#!/usr/bin/python3
# The floor for a tool loop: a minimal agent in a script. It streams chat completions from
# BASE_URL (model MODEL, key from TEST_KEY), runs every `bash` call with `bash -c` in the
# working directory, sends the results back, and prints the last answer's text.
# Usage: script_agent.py BASE_URL MODEL TASK
import json
import os
import subprocess
import sys
import urllib.request

TOOLS = [{
    "type": "function",
    "function": {
        "name": "bash",
        "description": "Run a shell command.",
        "parameters": {
            "type": "object",
            "properties": {"command": {"type": "string"}},
            "required": ["command"],
        },
    },
}]


def stream(base, model, messages):
    body = json.dumps({"model": model, "messages": messages, "tools": TOOLS, "stream": True},
                      separators=(",", ":")).encode()
    req = urllib.request.Request(base + "/chat/completions", data=body, headers={
        "Content-Type": "application/json",
        "Authorization": "Bearer " + os.environ.get("TEST_KEY", ""),
    })
    text, calls = "", {}
    with urllib.request.urlopen(req) as resp:
        for raw in resp:
            line = raw.decode().strip()
            if not line.startswith("data:"):
                continue
            data = line[5:].strip()
            if data == "[DONE]":
                break
            for choice in json.loads(data).get("choices", []):
                delta = choice.get("delta", {})
                text += delta.get("content") or ""
                for tc in delta.get("tool_calls") or []:
                    call = calls.setdefault(tc.get("index", 0), {"id": "", "name": "", "args": ""})
                    call["id"] += tc.get("id") or ""
                    fn = tc.get("function") or {}
                    call["name"] += fn.get("name") or ""
                    call["args"] += fn.get("arguments") or ""
    return text, [calls[i] for i in sorted(calls)]


def run_bash(args):
    command = json.loads(args or "{}").get("command", "")
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
    return done.stdout + done.stderr


def main():
    base, model, task = sys.argv[1], sys.argv[2], sys.argv[3]
    messages = [{"role": "user", "content": task}]
    while True:
        text, calls = stream(base, model, messages)
        if not calls:
            print(text)
            return 0
        messages.append({"role": "assistant", "content": text or None, "tool_calls": [
            {"id": c["id"], "type": "function",
             "function": {"name": c["name"], "arguments": c["args"]}} for c in calls]})
        for c in calls:
            output = run_bash(c["args"]) if c["name"] == "bash" else "unknown tool"
            messages.append({"role": "tool", "tool_call_id": c["id"], "content": output})


if __name__ == "__main__":
    sys.exit(main())
