"""Signs S3 requests with botocore for comparison with our signer.

Reads a JSON document (path in argv[1]) with the key pair and the requests, each with its time,
and prints for each request what botocore would send: method, URL, the signing headers and the
body. Nothing goes on the network: the requests are taken just before sending.
"""
import datetime
import json
import sys
import types

import botocore.auth
import botocore.session
from botocore.config import Config

spec = json.load(open(sys.argv[1]))
fixed = None


class FixedDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed


# botocore reads the signing time from its module's datetime.datetime.utcnow().
botocore.auth.datetime = types.SimpleNamespace(datetime=FixedDatetime)


class Captured(Exception):
    pass


def client(request):
    session = botocore.session.get_session()
    kwargs = dict(
        region_name=request["region"],
        aws_access_key_id=spec["access_key_id"],
        aws_secret_access_key=spec["secret_access_key"],
        config=Config(signature_version="s3v4", retries={"max_attempts": 0},
                      s3={"payload_signing_enabled": True,
                          "addressing_style": request.get("addressing_style", "auto")}),
    )
    if spec.get("session_token"):
        kwargs["aws_session_token"] = spec["session_token"]
    if request.get("endpoint"):
        kwargs["endpoint_url"] = request["endpoint"]
    return session.create_client("s3", **kwargs)


def capture(request):
    s3 = client(request)
    seen = {}

    def before_send(request, **_):
        seen["method"] = request.method
        seen["url"] = request.url
        seen["headers"] = {k.lower(): (v.decode() if isinstance(v, bytes) else v)
                           for k, v in request.headers.items()}
        body = request.body
        if hasattr(body, "read"):
            body = body.read()
        seen["body"] = body.decode() if isinstance(body, bytes) else (body or "")
        raise Captured()

    s3.meta.events.register("before-send.s3.*", before_send)
    try:
        if request["op"] == "put_object":
            params = {"Bucket": request["bucket"], "Key": request["key"],
                      "Body": request["body"].encode()}
            if request.get("acl"):
                params["ACL"] = request["acl"]
            if request.get("content_type"):
                params["ContentType"] = request["content_type"]
            s3.put_object(**params)
        elif request["op"] == "delete_objects":
            s3.delete_objects(Bucket=request["bucket"],
                              Delete={"Objects": [{"Key": k} for k in request["keys"]]})
    except Captured:
        return seen
    raise RuntimeError("nothing was sent")


def presign(request):
    s3 = client(request)
    params = {"Bucket": request["bucket"], "Key": request["key"]}
    if request.get("acl"):
        params["ACL"] = request["acl"]
    url = s3.generate_presigned_url(request["operation"], Params=params,
                                    ExpiresIn=request["expires"])
    return {"url": url}


out = []
for request in spec["requests"]:
    fixed = datetime.datetime.strptime(request["time"], "%Y%m%dT%H%M%SZ")
    out.append(presign(request) if request["op"] == "presign" else capture(request))
print(json.dumps(out))
