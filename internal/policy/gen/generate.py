#!/usr/bin/env python3
"""Builds the embedded risk policy: one reviewed class and rationale per catalogue operation.

The review is written down below as rules (every GET reads, every DELETE is
destructive unless listed otherwise) and lists of the operations whose class
was decided one by one. The generator applies them to the identifiers of the
embedded operation catalogue (internal/spec/operations.json), refuses an
operation that no rule or more than one list classifies, and writes
risk-policy.json, two-space indented, whose bytes the build embeds into the program.

Usage: generate.py [--catalogue FILE] [--out DIR]
scripts/regenerate runs this (and checks the file on disk against its output).
Only python3's standard library is used; the build itself never runs this.
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)
DEFAULT_CATALOGUE = os.path.join(os.path.dirname(PACKAGE), "spec", "operations.json")

REPO = "/repositories/{workspace}/{repo_slug}"


def on_repo(method, rest):
    return method + " " + REPO + rest


def elsewhere(method, path):
    return method + " " + path


READ = "safe retrieval operation"
UNSUPPORTED = "operation documentation requires an app runtime authentication context"
DESTRUCTIVE = "delete operations are always high impact"
CREDENTIAL = "security, credential, runner, policy, or integration administration"

# class -> rationale -> operations decided one by one
REVIEWED = {
    "read": {
        READ: [on_repo("POST", "/commits"), on_repo("POST", "/commits/{revision}")],
    },
    "unsupported-auth": {
        UNSUPPORTED: [elsewhere("PUT", "/addon"), elsewhere("DELETE", "/addon")],
    },
    "collaborative-write": {
        "changes review or collaboration state": [
            on_repo("POST", "/commit/{commit}/approve"),
            on_repo("POST", "/commit/{commit}/comments"),
            on_repo("POST", "/commit/{commit}/reports/{reportId}/annotations"),
            on_repo("POST", "/commit/{commit}/statuses/build"),
            on_repo("POST", "/issues/{issue_id}/attachments"),
            on_repo("POST", "/issues/{issue_id}/comments"),
            on_repo("POST", "/pullrequests/{pull_request_id}/approve"),
            on_repo("POST", "/pullrequests/{pull_request_id}/comments"),
            on_repo("POST", "/pullrequests/{pull_request_id}/comments/{comment_id}/resolve"),
            on_repo("POST", "/pullrequests/{pull_request_id}/tasks"),
            on_repo("PUT", "/commit/{commit}/comments/{comment_id}"),
            on_repo("PUT", "/commit/{commit}/reports/{reportId}"),
            on_repo("PUT", "/commit/{commit}/reports/{reportId}/annotations/{annotationId}"),
            on_repo("PUT", "/commit/{commit}/statuses/build/{key}"),
            on_repo("PUT", "/default-reviewers/{target_username}"),
            on_repo("PUT", "/issues/{issue_id}/comments/{comment_id}"),
            on_repo("PUT", "/issues/{issue_id}/vote"),
            on_repo("PUT", "/issues/{issue_id}/watch"),
            on_repo("PUT", "/pullrequests/{pull_request_id}/comments/{comment_id}"),
            on_repo("PUT", "/pullrequests/{pull_request_id}/tasks/{task_id}"),
            elsewhere("POST", "/snippets/{workspace}/{encoded_id}/comments"),
            elsewhere("PUT", "/snippets/{workspace}/{encoded_id}/comments/{comment_id}"),
            elsewhere("PUT", "/snippets/{workspace}/{encoded_id}/watch"),
            elsewhere("PUT", "/workspaces/{workspace}/projects/{project_key}/default-reviewers/{selected_user}"),
        ],
        "withdraws a collaboration watch": [
            on_repo("DELETE", "/issues/{issue_id}/watch"),
            elsewhere("DELETE", "/snippets/{workspace}/{encoded_id}/watch"),
        ],
        "withdraws an approval without deleting repository content": [
            on_repo("DELETE", "/commit/{commit}/approve"),
        ],
        "withdraws a collaboration vote": [on_repo("DELETE", "/issues/{issue_id}/vote")],
        "withdraws a pull-request approval": [on_repo("DELETE", "/pullrequests/{pull_request_id}/approve")],
        "reopens a pull-request comment thread": [
            on_repo("DELETE", "/pullrequests/{pull_request_id}/comments/{comment_id}/resolve"),
        ],
        "withdraws a pull-request changes-requested decision": [
            on_repo("DELETE", "/pullrequests/{pull_request_id}/request-changes"),
        ],
        "publishes a pull-request review decision": [
            on_repo("POST", "/pullrequests/{pull_request_id}/request-changes"),
        ],
    },
    "operational": {
        "changes repository or execution state": [
            on_repo("POST", "/downloads"),
            on_repo("POST", "/issues/export"),
            on_repo("POST", "/issues/import"),
            on_repo("POST", "/pipelines"),
            on_repo("POST", "/pipelines/{pipeline_uuid}/stopPipeline"),
            on_repo("POST", "/pipelines_config/schedules"),
            on_repo("POST", "/pipelines_config/ssh/known_hosts"),
            on_repo("POST", "/pullrequests"),
            on_repo("POST", "/pullrequests/{pull_request_id}/decline"),
            on_repo("POST", "/pullrequests/{pull_request_id}/merge"),
            on_repo("POST", "/refs/branches"),
            on_repo("POST", "/refs/tags"),
            on_repo("POST", "/src"),
            on_repo("PUT", "/pipelines_config"),
            on_repo("PUT", "/pipelines_config/build_number"),
            on_repo("PUT", "/pipelines_config/schedules/{schedule_uuid}"),
            on_repo("PUT", "/pipelines_config/ssh/key_pair"),
            on_repo("PUT", "/pipelines_config/ssh/known_hosts/{known_host_uuid}"),
            on_repo("PUT", "/pullrequests/{pull_request_id}"),
            on_repo("PUT", "/pullrequests/{pullrequest_id}/properties/{app_key}/{property_name}"),
        ],
        "documented state-changing operation": [
            on_repo("POST", "/environments"),
            on_repo("POST", "/environments/{environment_uuid}/changes"),
            on_repo("POST", "/forks"),
            on_repo("POST", "/issues"),
            on_repo("POST", "/issues/{issue_id}/changes"),
            on_repo("PUT", "/branching-model/settings"),
            on_repo("PUT", "/commit/{commit}/properties/{app_key}/{property_name}"),
            on_repo("PUT", "/issues/{issue_id}"),
            on_repo("PUT", "/properties/{app_key}/{property_name}"),
            elsewhere("POST", "/snippets"),
            elsewhere("POST", "/snippets/{workspace}"),
            elsewhere("POST", "/workspaces/{workspace}/projects"),
            elsewhere("PUT", "/snippets/{workspace}/{encoded_id}"),
            elsewhere("PUT", "/snippets/{workspace}/{encoded_id}/{node_id}"),
            elsewhere("PUT", "/users/{selected_user}/properties/{app_key}/{property_name}"),
            elsewhere("PUT", "/workspaces/{workspace}/projects/{project_key}"),
            elsewhere("PUT", "/workspaces/{workspace}/projects/{project_key}/branching-model/settings"),
        ],
        "creates or changes repository state": [on_repo("POST", ""), on_repo("PUT", "")],
    },
    "credential-admin": {
        CREDENTIAL: [
            on_repo("POST", "/branch-restrictions"),
            on_repo("POST", "/deploy-keys"),
            on_repo("POST", "/deployments_config/environments/{environment_uuid}/variables"),
            on_repo("POST", "/hooks"),
            on_repo("POST", "/pipelines-config/runners"),
            on_repo("POST", "/pipelines_config/variables"),
            on_repo("PUT", "/branch-restrictions/{id}"),
            on_repo("PUT", "/deploy-keys/{key_id}"),
            on_repo("PUT", "/deployments_config/environments/{environment_uuid}/variables/{variable_uuid}"),
            on_repo("PUT", "/hooks/{uid}"),
            on_repo("PUT", "/override-settings"),
            on_repo("PUT", "/permissions-config/groups/{group_slug}"),
            on_repo("PUT", "/permissions-config/users/{selected_user_id}"),
            on_repo("PUT", "/pipelines-config/runners/{runner_uuid}"),
            on_repo("PUT", "/pipelines_config/variables/{variable_uuid}"),
            elsewhere("POST", "/teams/{username}/pipelines_config/variables"),
            elsewhere("POST", "/users/{selected_user}/gpg-keys"),
            elsewhere("POST", "/users/{selected_user}/pipelines_config/variables"),
            elsewhere("POST", "/users/{selected_user}/ssh-keys"),
            elsewhere("POST", "/workspaces/{workspace}/hooks"),
            elsewhere("POST", "/workspaces/{workspace}/pipelines-config/runners"),
            elsewhere("POST", "/workspaces/{workspace}/pipelines-config/variables"),
            elsewhere("POST", "/workspaces/{workspace}/projects/{project_key}/deploy-keys"),
            elsewhere("PUT", "/teams/{username}/pipelines_config/variables/{variable_uuid}"),
            elsewhere("PUT", "/users/{selected_user}/pipelines_config/variables/{variable_uuid}"),
            elsewhere("PUT", "/users/{selected_user}/ssh-keys/{key_id}"),
            elsewhere("PUT", "/workspaces/{workspace}/hooks/{uid}"),
            elsewhere("PUT", "/workspaces/{workspace}/pipelines-config/runners/{runner_uuid}"),
            elsewhere("PUT", "/workspaces/{workspace}/pipelines-config/variables/{variable_uuid}"),
            elsewhere("PUT", "/workspaces/{workspace}/projects/{project_key}/permissions-config/groups/{group_slug}"),
            elsewhere("PUT", "/workspaces/{workspace}/projects/{project_key}/permissions-config/users/{selected_user_id}"),
        ],
    },
}

# The reviewed totals; a change of the catalogue or of the lists above that moves
# any of them must be reviewed, not just regenerated.
EXPECTED = {
    "read": 181,
    "destructive": 46,
    "operational": 39,
    "collaborative-write": 32,
    "credential-admin": 31,
    "unsupported-auth": 2,
}


def fail(message):
    sys.stderr.write("generate.py: " + message + "\n")
    sys.exit(1)


def classify(identifiers):
    decided = {}
    for cls, by_reason in REVIEWED.items():
        for reason, ops in by_reason.items():
            for ident in ops:
                if ident in decided:
                    fail("classified twice: " + ident)
                if ident not in identifiers:
                    fail("reviewed operation is not in the catalogue: " + ident)
                decided[ident] = (cls, reason)
    items = []
    for ident in identifiers:
        method = ident.split(" ", 1)[0]
        if ident in decided:
            cls, reason = decided[ident]
        elif method == "GET":
            cls, reason = "read", READ
        elif method == "DELETE":
            cls, reason = "destructive", DESTRUCTIVE
        else:
            fail("operation has no reviewed class: " + ident)
        items.append({"id": ident, "class": cls, "rationale": reason})
    counts = {}
    for item in items:
        counts[item["class"]] = counts.get(item["class"], 0) + 1
    if counts != EXPECTED:
        fail("class totals moved: %r" % counts)
    return items


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--catalogue", default=DEFAULT_CATALOGUE)
    ap.add_argument("--out", default=PACKAGE)
    args = ap.parse_args()

    with open(args.catalogue, "rb") as f:
        catalogue = json.loads(f.read().decode("utf-8"))
    identifiers = [row["id"] for row in catalogue["items"]]
    if identifiers != sorted(identifiers, key=lambda s: s.encode("utf-8")):
        fail("catalogue is not in identifier order")
    doc = {
        "schema_version": "quinda.risk-policy.v1",
        "generated_by": "quinda-specgen/v2-preserve-reviewed-policy",
        "items": classify(identifiers),
    }
    text = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    with open(os.path.join(args.out, "risk-policy.json"), "wb") as f:
        f.write(text.encode("utf-8"))
    sys.stderr.write("risk policy: %d records, %d bytes\n" % (len(doc["items"]), len(text.encode())))


if __name__ == "__main__":
    main()
